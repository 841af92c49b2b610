/*
 * Runs the client's server and database calls against a scripted connection and checks both the
 * results and the requests sent. A test pushes an answer, makes the call, then inspects its result
 * or the last recorded request. Answers are consumed in the order pushed, and a request made with
 * an empty script gets a default endpoint list with status 200, so each push must stay ahead of
 * the call meant to take it.
 */
#include <gtest/gtest.h>

#include "quorvex/client.h"
#include "quorvex/codec.h"
#include "quorvex/context_options.h"
#include "quorvex/testing/connection.h"

namespace vivodareze::quorvex {
namespace {

using testing::ScriptedConnection;

struct ServerFixture {
  std::shared_ptr<ScriptedConnection> conn = std::make_shared<ScriptedConnection>();
  // conn must stay declared before client, because members are initialised in declaration order
  // and this initialiser reads conn.
  ClientPtr client = *NewClient({.Connection = conn});
};

TEST(ServerRoleTest, Table) {
  struct Case {
    const char* answer;
    // Answers for a follow-up request; empty where the client must settle the role from the first
    // answer alone.
    std::vector<ScriptedConnection::Answer> echo;
    const char* role;
    bool error;
  } cases[] = {
      {R"({"role":"COORDINATOR"})", {}, "Coordinator", false},
      {R"({"role":"PRIMARY"})", {}, "DBServer", false},
      {R"({"role":"AGENT"})", {}, "Agent", false},
      {R"({"role":"SINGLE","mode":"default"})", {}, "Single", false},
      {R"({"role":"SINGLE","mode":"resilient"})", {{200, "{}"}}, "SingleActive", false},
      {R"({"role":"SINGLE","mode":"resilient"})", {{503, R"({"error":true,"code":503,"errorNum":1496})"}},
       "SinglePassive", false},
      {R"({"role":"SINGLE","mode":"resilient"})", {{500, R"({"error":true,"code":500,"errorNum":4})"}}, "Undefined",
       true},
      {R"({"role":"OTHER"})", {}, "Undefined", false},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each row, so the request count starts at zero and no unused answer
    // carries over.
    ServerFixture f;
    f.conn->Push({200, c.answer});
    for (const auto& e : c.echo) f.conn->Push(e);
    auto [role, err] = f.client->ServerRole(Context::Background());
    EXPECT_EQ(role.value, c.role) << c.answer;
    EXPECT_EQ(static_cast<bool>(err), c.error) << c.answer;
    // An extra request would get the default answer instead of failing, so the count is what shows
    // that only the resilient rows ask a second time.
    EXPECT_EQ(f.conn->sent.size(), 1 + c.echo.size());
    if (!c.echo.empty()) {
      EXPECT_EQ(f.conn->sent[1].Path(), "_admin/echo");
      EXPECT_EQ(*f.conn->sent[1].bodies_[0].JSON(), R"("echo")");
    }
  }
  ServerFixture f;
  f.conn->Push({500, "{}"});
  EXPECT_EQ(f.client->ServerRole(Context::Background()).first.value, "Undefined");
}

TEST(DatabaseCallsTest, ExistsOpenCreateAndList) {
  ServerFixture f;
  // A 404 with error number 1228 is a valid answer of false, while the 401 further down is a
  // failed call that says nothing about existence.
  f.conn->Push({404, R"({"error":true,"code":404,"errorNum":1228})"});
  {
    auto exists = f.client->DatabaseExists(Context::Background(), "missing");
    ASSERT_TRUE(exists.has_value());
    EXPECT_FALSE(*exists);
  }
  f.conn->Push({401, R"({"error":true,"code":401})"});
  EXPECT_FALSE(f.client->DatabaseExists(Context::Background(), "x").has_value());

  f.conn->Push({200, "{}"});
  auto db = f.client->Database(Context::Background(), "a/b");
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ((*db)->Name(), "a/b");
  // The slash in the name becomes %2F so that the name stays one path segment.
  EXPECT_EQ(f.conn->sent.back().Path(), "_db/a%2Fb/_api/database/current");

  f.conn->Push({201, "{}"});
  ASSERT_TRUE(f.client->CreateDatabase(Context::Background(), "n", nullptr).has_value());
  EXPECT_EQ(*f.conn->sent.back().bodies_[0].JSON(), R"({"options":{},"name":"n"})");
  CreateDatabaseOptions opts;
  // Filled by position as user, password, active and extra, so reordering the members of
  // CreateDatabaseUserOptions would break this.
  opts.Users = {{"u", "pw", true, {}}};
  opts.Options.ReplicationFactor = 2;
  f.conn->Push({201, "{}"});
  ASSERT_TRUE(f.client->CreateDatabase(Context::Background(), "m", &opts).has_value());
  EXPECT_EQ(*f.conn->sent.back().bodies_[0].JSON(),
            R"({"users":[{"user":"u","passwd":"pw","active":true}],"options":{"replicationFactor":2},"name":"m"})");
  // Creation expects 201, so even a 200 counts as a failure.
  f.conn->Push({200, "{}"});
  EXPECT_FALSE(f.client->CreateDatabase(Context::Background(), "x", nullptr).has_value());

  f.conn->Push({200, R"({"result":["_system","b"]})"});
  auto all = f.client->Databases(Context::Background());
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1]->Name(), "b");
  EXPECT_EQ(f.conn->sent.back().Path(), "/_db/_system/_api/database");

  // A 404 here is not a failure: the client takes it to mean the "mmfiles" engine with nothing
  // listed as supported.
  f.conn->Push({404, "{}"});
  auto engine = (*db)->EngineInfo(Context::Background());
  ASSERT_TRUE(engine.has_value());
  EXPECT_EQ(engine->Type.value, "mmfiles");
  EXPECT_TRUE(engine->Supports.empty());

  f.conn->Push({200, R"({"result":{"name":"a/b","id":"7","isSystem":false,"replicationFactor":3}})"});
  auto info = (*db)->Info(Context::Background());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->ReplicationFactor, 3);
  f.conn->Push({200, "{}"});
  ASSERT_TRUE((*db)->Remove(Context::Background()).has_value());
  EXPECT_EQ(f.conn->sent.back().Method(), "DELETE");
  // Removal goes through the _system database, with the escaped name of the removed one as the
  // last segment.
  EXPECT_EQ(f.conn->sent.back().Path(), "_db/_system/_api/database/a%2Fb");
}

TEST(ServerCallsTest, MetricsShutdownAndModes) {
  ServerFixture f;
  f.conn->Push({200, "{}"});
  ASSERT_TRUE(f.client->MetricsForSingleServer(Context::Background(), "").has_value());
  EXPECT_TRUE(f.conn->sent.back().query.empty());
  f.conn->Push({200, "{}"});
  ASSERT_TRUE(f.client->MetricsForSingleServer(Context::Background(), "PRMR-1").has_value());
  EXPECT_EQ(f.conn->sent.back().query["serverId"], "PRMR-1");

  f.conn->Push({200, "{}"});
  ASSERT_TRUE(f.client->ShutdownV2(Context::Background(), true, true).has_value());
  // Comparing the whole map also catches stray parameters. The two flags are written differently,
  // as "1" and "true".
  EXPECT_EQ(f.conn->sent.back().query, (std::map<std::string, std::string>{{"remove_from_cluster", "1"}, {"soft", "true"}}));
  f.conn->Push({200, "{}"});
  ASSERT_TRUE(f.client->Shutdown(Context::Background(), false).has_value());
  EXPECT_TRUE(f.conn->sent.back().query.empty());

  f.conn->Push({200, R"({"mode":"readonly"})"});
  EXPECT_EQ(f.client->GetServerMode(Context::Background())->value, "readonly");
  f.conn->Push({200, "{}"});
  ASSERT_TRUE(f.client->SetServerMode(Context::Background(), ServerMode("default")).has_value());
  EXPECT_EQ(*f.conn->sent.back().bodies_[0].JSON(), R"({"mode":"default"})");

  f.conn->Push({200, R"({"id":"PRMR-7"})"});
  EXPECT_EQ(*f.client->ServerID(Context::Background()), "PRMR-7");
  f.conn->Push({200, R"({"server":"sorveldb","version":"3.11.4","details":{"mode":"server"}})"});
  auto v = f.client->Version(Context::Background());
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->Version.Major(), 3);

  // A partial answer: keys it leaves out keep their defaults, and "in-progress" is reached through
  // two nested records.
  f.conn->Push({200, R"({"time":1.5,"enabled":true,"http":{"requestsTotal":9},"server":{"threads":{"in-progress":2}}})"});
  auto stats = f.client->Statistics(Context::Background());
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->HTTP.RequestsTotal, 9);
  EXPECT_EQ(stats->Server.Threads.InProgress, 2);
}

}  // namespace
}  // namespace vivodareze::quorvex
