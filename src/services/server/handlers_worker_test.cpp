// The worker's routes, through the route table and its wrappers, onto a
// recording worker.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/jwt/jwt.h"
#include "platform/http/router.h"
#include "services/server/server.h"
#include "services/server/testing/recording_api.h"
#include "services/server/testing/route_request.h"

namespace vivodareze::services::server {
// Named, so that its names stay apart from other tests of a batched build.
namespace worker_routes_test {

// The bearer token of the worker itself. Do() sends it unless a test passes another one, so a
// plain call acts as a master would.
constexpr char kWorkerToken[] = "worker-bearer-token";
constexpr char kChannelToken[] = "token-of-ch1";

// Runs requests through the real route table without a socket. gtest builds a new fixture for each
// test, so tasks, tokens and the secret left by one test are not seen by the next.
class WorkerRoutes : public ::testing::Test {
 protected:
  WorkerRoutes() {
    ServerConfig config;
    config.Role = client::RoleWorker;
    config.JWTSecret = "master-secret";
    config.BearerToken = kWorkerToken;
    ServerDependencies deps;
    // The recorder already exists here, since default member initializers run before the
    // constructor's body.
    deps.Worker = worker_;
    server_ = NewServer(config, deps);
    // An EXPECT, as gtest's ASSERT can't be used in a constructor. If it fails, the tests still
    // run and find routes absent.
    EXPECT_TRUE(server_->registerRoutes(router_));
    worker_->SetChannelToken("ch1", kChannelToken);
    worker_->SetChannelToken("ch2", "token-of-ch2");
  }

  testing::RouteAnswer Do(std::string method, std::string target, std::string body = {},
                          std::string token = kWorkerToken) {
    http::Request r = testing::NewRequest(std::move(method), target, std::move(body));
    // An empty token sends no Authorization header at all, which is a different case from a header
    // with a wrong token.
    if (!token.empty()) r.headers.Add("Authorization", "Bearer " + token);
    return testing::Serve(router_, std::move(r));
  }

  std::shared_ptr<testing::RecordingWorker> worker_ = std::make_shared<testing::RecordingWorker>();
  // The route handlers keep a plain pointer to this server, so it must live as long as the router
  // is used. Members are destroyed in reverse order, so the router below goes first.
  std::shared_ptr<Server> server_;
  http::Router router_;
};

TEST_F(WorkerRoutes, TasksStartOnceAndStopOnce) {
  const std::string task = R"({"id":"t1","type":"shard-send","database":"db","shardIndex":2})";
  for (int i = 0; i < 2; ++i) {
    auto started = Do("POST", "/_api/task", task);
    EXPECT_EQ(started.status, 200) << started.body;
    EXPECT_EQ(started.body, "{}\n");
  }
  EXPECT_EQ(worker_->Tasks(), std::set<std::string>{"t1"});
  // Both requests reach the worker, yet only one task exists. The handler doesn't filter repeats;
  // starting the same id twice is settled behind it.
  EXPECT_EQ(worker_->Calls().size(), 2u);
  // Only the beginning is compared, because the rest of the marshalled record depends on its other
  // fields.
  EXPECT_TRUE(worker_->LastCall().starts_with(R"(StartTask|{"id":"t1",)")) << worker_->LastCall();

  auto stopped = Do("DELETE", "/_api/task/t1");
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.body, "{}\n");
  auto again = Do("DELETE", "/_api/task/t1");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, R"({"error":"task 't1' not found"})");
  EXPECT_TRUE(worker_->Tasks().empty());

  // A body that is no task is refused before the worker sees it.
  worker_->ClearCalls();
  EXPECT_EQ(Do("POST", "/_api/task", "").status, 400);
  // Well-formed JSON, but the id is a number where the record wants a string, so parsing fails.
  EXPECT_EQ(Do("POST", "/_api/task", R"({"id":5})").status, 400);
  EXPECT_TRUE(worker_->Calls().empty());
}

TEST_F(WorkerRoutes, ConfigureRefusesAnEmptySecretAndKeepsTheOld) {
  EXPECT_EQ(Do("PUT", "/_api/worker/configure", R"({"secret":"s1"})").status, 200);
  EXPECT_EQ(worker_->Secret(), "s1");
  EXPECT_EQ(worker_->LastCall(), "Configure|s1");
  worker_->ClearCalls();
  // The bodies are refused at two points. "{}", an empty secret and "null" parse well but leave
  // the secret empty, which the handler checks itself; "not json" and the empty body fail in
  // parseBody. Both ways end in the same suffix.
  for (const char* body : {"{}", R"({"secret":""})", "null", "not json", ""}) {
    auto refused = Do("PUT", "/_api/worker/configure", body);
    EXPECT_EQ(refused.status, 400) << body;
    EXPECT_TRUE(refused.body.ends_with(R"(: bad request"})")) << refused.body;
  }
  EXPECT_EQ(Do("PUT", "/_api/worker/configure", "{}").body,
            R"({"error":"the cluster JWT secret must not be empty: bad request"})");
  EXPECT_TRUE(worker_->Calls().empty());
  EXPECT_EQ(worker_->Secret(), "s1");
}

TEST_F(WorkerRoutes, ChannelTokens) {
  auto set = Do("POST", "/_api/mq/direct/channel/ch3/token", R"({"token":"t3","token-ttl":60000000000})");
  EXPECT_EQ(set.status, 200);
  EXPECT_EQ(set.body, "{}\n");
  // The TTL is a count of nanoseconds on the wire too, so 60000000000 is one minute.
  EXPECT_EQ(worker_->LastCall(), "SetDirectMQTopicToken|ch3|t3|60000000000");
  // The channel's new token opens its queue.
  worker_->Publish("ch3", 1, "{}");
  EXPECT_EQ(Do("GET", "/_api/mq/direct/channel/ch3/messages", "", "t3").status, 200);
}

TEST_F(WorkerRoutes, FetchAndCommitWithTheChannelsOwnToken) {
  worker_->Publish("ch1", 41, R"({"k":"v","n":1.10})");
  worker_->Publish("ch1", 42, R"("text")");
  auto fetched = Do("GET", "/_api/mq/direct/channel/ch1/messages", "", kChannelToken);
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.content_type, "application/json");
  // Message bodies are embedded as they were published, so 1.10 keeps its zero and a bare JSON
  // string is a valid message.
  EXPECT_EQ(fetched.body, R"({"messages":[{"offset":41,"message":{"k":"v","n":1.10}},{"offset":42,"message":"text"}]})"
                          "\n");

  // Nothing arrives: the deadline of the wait, never an empty list.
  auto empty = Do("GET", "/_api/mq/direct/channel/ch1/messages", "", kChannelToken);
  // Offsets 41 and 42 are not committed yet, but the first fetch has already handed them out, so
  // this one finds nothing and runs into the deadline.
  EXPECT_EQ(empty.status, 408);
  EXPECT_EQ(empty.body, R"({"error":"context deadline exceeded"})");

  EXPECT_EQ(Do("POST", "/_api/mq/direct/channel/ch1/commit", R"({"offset":42})", kChannelToken).body, "{}\n");
  EXPECT_EQ(worker_->LastCall(), "CommitDirectMQMessage|ch1|42");
  EXPECT_EQ(Do("POST", "/_api/mq/direct/channel/ch1/commit", "{}", kChannelToken).status, 200);
  // A commit without an offset is accepted and arrives as offset 0, the record's default.
  EXPECT_EQ(worker_->LastCall(), "CommitDirectMQMessage|ch1|0");

  // Another channel's token, the worker's own token or a JWT open nothing.
  worker_->ClearCalls();
  // Signed with the secret from this server's own config, so it is refused for being the wrong
  // kind of credential and not for a bad signature.
  const std::string jwt = *jwt::CreateToken("vivodareze", "master-secret");
  for (const std::string& token : {std::string("token-of-ch2"), std::string(kWorkerToken), jwt}) {
    auto refused = Do("GET", "/_api/mq/direct/channel/ch1/messages", "", token);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, R"({"error":"Invalid token: unauthorized"})");
    EXPECT_EQ(Do("POST", "/_api/mq/direct/channel/ch1/commit", "{}", token).status, 401);
  }
  EXPECT_TRUE(worker_->Calls().empty());
}

TEST_F(WorkerRoutes, TheMastersRoutesTakeOnlyTheWorkersToken) {
  const std::string jwt = *jwt::CreateToken("vivodareze", "master-secret");
  struct Route {
    const char* method;
    const char* target;
    const char* body;
  } routes[] = {
      {"POST", "/_api/task", R"({"id":"t9"})"},
      {"PUT", "/_api/worker/configure", R"({"secret":"s"})"},
      {"DELETE", "/_api/task/t9", ""},
      {"POST", "/_api/mq/direct/channel/ch1/token", R"({"token":"x"})"},
  };
  // The order of the routes matters: the first one starts t9, and without it the DELETE would
  // answer 404 instead of 200. The refused attempts come first for each route and must not change
  // anything.
  for (const auto& route : routes) {
    SCOPED_TRACE(route.target);
    for (const std::string& token : {jwt, std::string(kChannelToken), std::string("")}) {
      EXPECT_EQ(Do(route.method, route.target, route.body, token).status, 401);
    }
    EXPECT_EQ(Do(route.method, route.target, route.body).status, 200);
  }
  // Master routes do not exist on a worker.
  EXPECT_EQ(Do("GET", "/_api/sync").status, 404);
  EXPECT_EQ(Do("GET", "/_api/endpoints").status, 404);
}

}  // namespace worker_routes_test
}  // namespace vivodareze::services::server
