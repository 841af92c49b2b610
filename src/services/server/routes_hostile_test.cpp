// Hostile input against a master's and a worker's whole route table, over
// the wire: bodies over a route's limit are refused at the header, before a
// byte of them is read; oversized fields and bad framing are refused; the
// server serves on; a flood of idle connections from one client locks no
// one out. And a small body sent to a route that reads none changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "client/role.h"
#include "client/status_error.h"
#include "pkg/jwt/jwt.h"
#include "platform/http/router.h"
#include "platform/http/testing/idle_clients.h"
#include "platform/http/testing/test_client.h"
#include "services/server/body_limits.h"
#include "services/server/connection_limits.h"
#include "services/server/server.h"
#include "services/server/testing/loopback_server.h"
#include "services/server/testing/recording_api.h"
#include "services/server/testing/route_request.h"

namespace vivodareze::services::server {
// Named, so that its names stay apart from other tests of a batched build.
namespace hostile_routes_test {

using namespace std::chrono_literals;
using http::testing::Fetch;
using http::testing::TestConnection;

struct Route {
  std::string method;
  std::string target;
  // The route's handler reads a body.
  bool reads_body = false;
};

constexpr bool kBody = true;

const std::vector<Route> kMasterRoutes = {
    {"GET", "/_api/endpoints"},
    {"GET", "/_api/leader/endpoint"},
    {"GET", "/_api/masters"},
    {"GET", "/_api/message-timeout"},
    {"PUT", "/_api/message-timeout", kBody},
    {"GET", "/_api/sync"},
    {"POST", "/_api/sync", kBody},
    {"GET", "/_api/sync/compatibility", kBody},
    {"DELETE", "/_api/sync", kBody},
    {"GET", "/_api/sync/barrier"},
    {"POST", "/_api/sync/barrier"},
    {"DELETE", "/_api/sync/barrier"},
    {"DELETE", "/_api/sync/outgoing/dc-b"},
    {"GET", "/_api/task/id/t1"},
    {"GET", "/_api/task"},
    {"GET", "/_api/task/channel/ch1"},
    {"GET", "/_api/worker/w1"},
    {"GET", "/_api/worker"},
    {"PUT", "/_api/sync/database/db/collection/col/shard/1/reset"},
    {"GET", "/_api/sync/database/db/collection/col/shard/1/checksum", kBody},
    {"GET", "/_api/sync/database/db/collection/col/indexes/checksum", kBody},
    {"GET", "/_api/sync/database/db/view/v/checksum", kBody},
    {"GET", "/_api/sync/configuration"},
    {"GET", "/_api/sync/shards"},
    {"GET", "/_api/channels/prefix"},
    {"GET", "/_api/mq/config"},
    {"PUT", "/_api/mq/config", kBody},
    {"GET", "/_api/mq/channel/ch1/is-relevant"},
    {"GET", "/_api/mq/direct/channel/ch1/endpoint"},
    {"POST", "/_api/mq/direct/token/renew", kBody},
    {"POST", "/_api/mq/direct/token/clone", kBody},
    {"POST", "/_api/sync/database/db/collection/col/shard/1"},
    {"DELETE", "/_api/sync/database/db/collection/col/shard/1"},
    {"PUT", "/_api/sync/multiple/status", kBody},
    {"PUT", "/_api/sync/status", kBody},
    {"POST", "/_api/sync/outgoing", kBody},
    {"POST", "/_api/sync/outgoing/dc-b/barrier"},
    {"DELETE", "/_api/sync/outgoing/dc-b/barrier"},
    {"POST", "/_api/sync/outgoing/dc-b/database/db/collection/col/shard/1", kBody},
    {"DELETE", "/_api/sync/outgoing/dc-b/database/db/collection/col/shard/1"},
    {"PUT", "/_api/sync/outgoing/dc-b/database/db/collection/col/shard/1/reset", kBody},
    {"PUT", "/_api/sync/multiple/outgoing/status", kBody},
    {"PUT", "/_api/task/t1/completed", kBody},
    {"PUT", "/_api/worker", kBody},
    {"DELETE", "/_api/worker/w1"},
    {"POST", "/_api/worker/configure", kBody},
    {"POST", "/_api/mq/direct/channel/ch1/commit", kBody},
    {"GET", "/_api/mq/direct/channel/ch1/messages"},
};

const std::vector<Route> kWorkerRoutes = {
    {"POST", "/_api/task", kBody},
    {"PUT", "/_api/worker/configure", kBody},
    {"DELETE", "/_api/task/t1"},
    {"POST", "/_api/mq/direct/channel/ch1/commit", kBody},
    {"POST", "/_api/mq/direct/channel/ch1/token", kBody},
    {"GET", "/_api/mq/direct/channel/ch1/messages"},
};

// A server over loopback, with the route table it serves also at hand for
// reading each route's limit.
class Served : public testing::LoopbackServer {
 public:
  Served(ServerConfig config, ServerDependencies deps) : LoopbackServer(std::move(config), std::move(deps)) {
    EXPECT_TRUE(server().registerRoutes(router_));
  }
  uint64_t Limit(const Route& route) const {
    return router_.Plan(testing::NewRequest(route.method, route.target)).max_body_bytes;
  }

 private:
  http::Router router_;
};

// Declares one byte more than the route takes and sends none of it.
void ExpectRefusedAtTheHeader(uint16_t port, const Route& route, uint64_t limit, const std::string& authorization) {
  SCOPED_TRACE(route.method + " " + route.target);
  auto conn = TestConnection::Dial(port);
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->Send(route.method + " " + route.target + " HTTP/1.1\r\nHost: a\r\nAuthorization: " +
                            authorization + "\r\nContent-Length: " + std::to_string(limit + 1) + "\r\n\r\n"));
  auto answer = (*conn)->ReadResponse();
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->status, 413);
  EXPECT_TRUE((*conn)->WaitClosed(10s));
}

// Oversized fields and bad framing on one of the server's routes, then a
// normal request still answered.
void ExpectMalformedRefused(uint16_t port, const std::string& target, const std::string& authorization,
                            const std::string& body) {
  const std::string huge(2 << 20, 'a');
  const std::string head = "POST " + target + " HTTP/1.1\r\nHost: a\r\nAuthorization: " + authorization + "\r\n";
  struct Case {
    const char* what;
    std::string raw;
    int status;
  } cases[] = {
      {"field value over the header limit", head + "X-Custom: " + huge + "\r\n\r\n", 431},
      {"field name over the header limit", head + "X-" + huge + ": v\r\n\r\n", 431},
      {"length that is no number", head + "Content-Length: 12abc\r\n\r\n" + body, 400},
      {"two framings", head + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 400},
      {"unknown coding", head + "Transfer-Encoding: gzip\r\n\r\n" + body, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto conn = TestConnection::Dial(port);
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->Send(c.raw));
    auto answer = (*conn)->ReadResponse();
    ASSERT_TRUE(answer) << answer.error().Text();
    EXPECT_EQ(answer->status, c.status);
    EXPECT_TRUE((*conn)->WaitClosed(10s));
  }
  auto fine = Fetch(port, "POST", target, {{"Authorization", authorization}}, body);
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->status, 200) << fine->body;
}

TEST(HostileInput, MasterRouteTable) {
  auto master = std::make_shared<testing::RecordingMaster>();
  ServerConfig config;
  config.JWTSecret = "hostile-secret";
  Served served(config, ServerDependencies{.Master = master});
  const std::string jwt = "Bearer " + *jwt::CreateToken("vivodareze", "hostile-secret");
  for (const Route& route : kMasterRoutes) {
    uint64_t limit = served.Limit(route);
    EXPECT_LE(limit, kShardStatusBody) << route.target;
    ExpectRefusedAtTheHeader(served.port(), route, limit, jwt);
  }
  EXPECT_TRUE(master->Calls().empty()) << master->LastCall();
  // The limits fit what callers send.
  EXPECT_GE(served.Limit({"PUT", "/_api/sync/multiple/status"}), uint64_t{16} << 20);
  EXPECT_GE(served.Limit({"POST", "/_api/sync"}), uint64_t{256} << 10);
  EXPECT_GE(served.Limit({"POST", "/_api/sync/database/db/collection/col/shard/1"}), 2u);

  ExpectMalformedRefused(served.port(), "/_api/mq/direct/token/renew", jwt, R"({"token":"t"})");
}

TEST(HostileInput, WorkerRouteTable) {
  auto worker = std::make_shared<testing::RecordingWorker>();
  worker->SetChannelToken("ch1", "channel-token");
  ServerConfig config;
  config.BearerToken = "worker-token";
  Served served(config, ServerDependencies{.Worker = worker});
  for (const Route& route : kWorkerRoutes) {
    bool queue = route.target.ends_with("/messages") || route.target.ends_with("/commit");
    ExpectRefusedAtTheHeader(served.port(), route, served.Limit(route),
                             queue ? "Bearer channel-token" : "Bearer worker-token");
  }
  EXPECT_TRUE(worker->Calls().empty()) << worker->LastCall();
  EXPECT_GE(served.Limit({"POST", "/_api/task"}), uint64_t{256} << 10);

  ExpectMalformedRefused(served.port(), "/_api/task", "Bearer worker-token", R"({"id":"t1"})");
}

// One client that opens more connections than the server takes and leaves
// them idle locks out neither the health check nor an operator's status.
TEST(HostileInput, AFloodOfIdleConnectionsFromOneClientLocksOutNeitherHealthNorStatus) {
  const size_t descriptors = http::testing::RaiseDescriptorLimit();
  if (descriptors < 1000) GTEST_SKIP() << "descriptor limit " << descriptors;
  auto master = std::make_shared<testing::RecordingMaster>();
  ServerConfig config;
  config.JWTSecret = "flood-secret";
  testing::LoopbackServer served(config, ServerDependencies{.Master = master});
  ASSERT_NE(served.port(), 0);
  // More than the server's limit (three quarters of the descriptors) and its
  // reserve together, all from 127.0.0.2; the child process holds them.
  const size_t n = std::min(descriptors / 4 * 3 + kHealthReserve + 16, descriptors - 64);
  http::testing::IdleClients flood(served.port(), n, {}, "127.0.0.2");
  ASSERT_TRUE(flood.ok());
  const std::string jwt = "Bearer " + *jwt::CreateToken("vivodareze", "flood-secret");
  for (const char* target : {"/_api/health", "/_api/sync?details=full"}) {
    auto answer = Fetch(served.port(), "GET", target, {{"Authorization", jwt}});
    ASSERT_TRUE(answer) << target << ": " << answer.error().Text();
    EXPECT_EQ(answer->status, 200) << target << ": " << answer->body;
  }
}

// The routes whose handlers read no body: those of the route table and the
// service routes.
std::vector<Route> RoutesWithoutBody(const std::vector<Route>& table) {
  std::vector<Route> out = {{"GET", "/_api/version"}, {"GET", "/_api/role"}};
  for (const Route& route : table) {
    if (!route.reads_body) out.push_back(route);
  }
  return out;
}

// What a request brought back and what it made the service do.
struct Outcome {
  int status = 0;
  std::string body;
  std::vector<std::string> calls;
  bool operator==(const Outcome&) const = default;
};

// Asks the route without a body, then with small bodies of several kinds:
// each must be answered exactly as the first, with the same call made.
template <class Fake>
void ExpectSameAnswerWithAndWithoutBody(uint16_t port, Fake& fake, const Route& route, const std::string& authorization,
                                        const std::function<void()>& before) {
  SCOPED_TRACE(route.method + " " + route.target);
  auto ask = [&](const std::string& body) {
    if (before) before();
    fake.ClearCalls();
    auto answer = Fetch(port, route.method, route.target, {{"Authorization", authorization}}, body);
    EXPECT_TRUE(answer) << answer.error().Text();
    return answer ? Outcome{answer->status, answer->body, fake.Calls()} : Outcome{};
  };
  const Outcome without = ask("");
  EXPECT_NE(without.status, 0);
  const std::vector<std::string> bodies = {"{}", "null", R"({"details":"full","shard":7})", "not json",
                                           std::string(60 << 10, 'x')};
  for (const std::string& body : bodies) {
    EXPECT_EQ(ask(body), without) << body.substr(0, 40);
  }
}

TEST(UnreadBodies, ASmallBodyChangesNoAnswerOfAMasterRouteThatReadsNone) {
  auto master = std::make_shared<testing::RecordingMaster>();
  master->SetMessages({{1, std::make_shared<const std::string>(R"({"m":1})")}});
  ServerConfig config;
  config.JWTSecret = "unread-secret";
  config.Role = client::RoleMaster;
  Served served(config, ServerDependencies{.Master = master});
  const std::string jwt = "Bearer " + *jwt::CreateToken("vivodareze", "unread-secret");
  std::vector<Route> routes = RoutesWithoutBody(kMasterRoutes);
  routes.push_back({"GET", "/_api/health"});
  routes.push_back({"GET", "/_api/sync?details=short"});
  routes.push_back({"GET", "/_api/mq/direct/channel/ch1/endpoint?shard=2&database=db&collection=col"});
  for (const Route& route : routes) {
    ExpectSameAnswerWithAndWithoutBody(served.port(), *master, route, jwt, nullptr);
  }
  // Failures too come out the same.
  master->Fail("*", client::NewStatusError(404, "gone"));
  ExpectSameAnswerWithAndWithoutBody(served.port(), *master, {"GET", "/_api/sync"}, jwt, nullptr);
}

TEST(UnreadBodies, ASmallBodyChangesNoAnswerOfAWorkerRouteThatReadsNone) {
  auto worker = std::make_shared<testing::RecordingWorker>();
  worker->SetChannelToken("ch1", "channel-token");
  ServerConfig config;
  config.BearerToken = "worker-token";
  config.Role = client::RoleWorker;
  Served served(config, ServerDependencies{.Worker = worker});
  for (const Route& route : RoutesWithoutBody(kWorkerRoutes)) {
    const bool fetch = route.target.ends_with("/messages");
    ExpectSameAnswerWithAndWithoutBody(served.port(), *worker, route,
                                       fetch ? "Bearer channel-token" : "Bearer worker-token", [&] {
                                         if (fetch) worker->Publish("ch1", 3, R"({"m":3})");
                                       });
  }
}

TEST(UnreadBodies, AStandaloneVersionIgnoresABody) {
  ServerConfig config;
  config.Standalone = true;
  config.ProjectVersion = "1.2.3";
  testing::LoopbackServer served(config, ServerDependencies{});
  auto without = Fetch(served.port(), "GET", "/_api/version");
  auto with = Fetch(served.port(), "GET", "/_api/version", {}, "{}");
  ASSERT_TRUE(without);
  ASSERT_TRUE(with);
  EXPECT_EQ(without->status, 200);
  EXPECT_EQ(with->status, without->status);
  EXPECT_EQ(with->body, without->body);
}

}  // namespace hostile_routes_test
}  // namespace vivodareze::services::server
