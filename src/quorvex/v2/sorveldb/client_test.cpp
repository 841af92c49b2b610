/*
 * Checks the client from both ends against a FakePeer: what it makes of a scripted answer, and
 * which query and body it sent. Each test builds its own ClientFixture, scripts answers with On,
 * calls the client and then looks up the recorded requests with RequestsTo. The tests rely on a
 * later On for the same method and path taking over from the earlier one, while requests keep
 * adding up in the order they were made, so an index into them is the order of the calls.
 */
#include "quorvex/v2/sorveldb/client.h"

#include <gtest/gtest.h>

#include "platform/httpclient/testing/fake_peer.h"
#include "quorvex/v2/connection/maglev.h"
#include "quorvex/v2/sorveldb/shared/errors.h"

namespace vivodareze::quorvex::v2::sorveldb {
namespace {

using httpclient::testing::Answer;
using httpclient::testing::FakePeer;

// The peer has to be started first because the endpoints are built from its URL. It is also
// declared first, so members are destroyed in the reverse order and the fixture lets go of its
// client before the peer stops.
struct ClientFixture {
  std::unique_ptr<FakePeer> peer;
  std::shared_ptr<Client> client;
  ClientFixture() {
    peer = std::move(*FakePeer::Start());
    // With one endpoint in the list the hash has a single choice, so requests reach this peer
    // whatever database name they carry.
    auto endpoints = *connection::NewMaglevHashEndpoints({peer->URL()}, connection::RequestDBNameValueExtractor);
    auto conn = *connection::NewHttpConnection({.Endpoint = endpoints});
    client = NewClient(conn);
  }
};

// AGENT, PRIMARY and COORDINATOR are settled by the role alone; SINGLE also needs the mode, and in
// resilient mode the echo answer decides between active and passive.
TEST(ClientTest, ServerRoleTable) {
  ClientFixture f;
  struct Case {
    const char* role;
    const char* mode;
    // Empty for rows that script no echo answer; the peer is shared by all rows, so an earlier
    // row's answer then stays in place.
    std::optional<Answer> echo;
    ServerRole want;
    // Kept apart from `want` because ServerRoleUndefined comes both with an error (503 without
    // number 1496) and without one (the unknown role MARTIAN).
    bool fails;
  } cases[] = {
      {"AGENT", "", {}, ServerRoleAgent, false},
      {"PRIMARY", "", {}, ServerRoleDBServer, false},
      {"COORDINATOR", "", {}, ServerRoleCoordinator, false},
      {"SINGLE", "default", {}, ServerRoleSingle, false},
      {"SINGLE", "resilient", Answer::JSON(200, "{}"), ServerRoleSingleActive, false},
      {"SINGLE", "resilient", Answer::Error(503, 1496, "not the leader"), ServerRoleSinglePassive, false},
      {"SINGLE", "resilient", Answer::Error(503, 0, "busy"), ServerRoleUndefined, true},
      {"MARTIAN", "", {}, ServerRoleUndefined, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.role) + "/" + c.mode);
    // Doubled braces are fmt's escape for literal ones: the first row sends
    // {"role":"AGENT","mode":""}.
    f.peer->On("GET", "/_admin/server/role",
               Answer::JSON(200, fmt::format(R"({{"role":"{}","mode":"{}"}})", c.role, c.mode)));
    if (c.echo) f.peer->On("GET", "/_admin/echo", *c.echo);
    auto [role, err] = f.client->ServerRole(Context::Background());
    EXPECT_EQ(role, c.want);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << err.Text();
  }
  // The list must be known to hold something before its first entry is read. The expected body is
  // a JSON string followed by a newline.
  auto echoes = f.peer->RequestsTo("GET", "/_admin/echo");
  ASSERT_FALSE(echoes.empty());
  EXPECT_EQ(echoes[0].body, "\"echo\"\n");
  // Here the role request itself fails; the check matches the HTTP code 500, not the error number
  // 4.
  f.peer->On("GET", "/_admin/server/role", Answer::Error(500, 4, "boom"));
  auto [role, err] = f.client->ServerRole(Context::Background());
  EXPECT_EQ(role, ServerRoleUndefined);
  EXPECT_TRUE(shared::IsSorvelErrorWithCode(err, 500));
}

TEST(ClientTest, VersionOptionsAndText) {
  ClientFixture f;
  f.peer->On("GET", "/_api/version",
             Answer::JSON(200, R"({"server":"sorvel","version":"3.11.4","details":{"b":"2","a":1}})"));
  auto v = f.client->Version(Context::Background());
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_EQ(v->Version.Minor(), 11);
  // The details arrive as b, a and are expected as a, b, with the text "2" printed without its
  // quotes.
  EXPECT_EQ(VersionString(*v), "sorvel, version 3.11.4\na: 1\nb: 2");
  v->Details.clear();
  EXPECT_EQ(VersionString(*v), "sorvel, version 3.11.4");
  // An explicit false must travel as details=false, while an unset option must leave the query
  // empty.
  GetVersionOptions details_false{false};
  ASSERT_TRUE(f.client->VersionWithOptions(Context::Background(), &details_false));
  GetVersionOptions unset;
  ASSERT_TRUE(f.client->VersionWithOptions(Context::Background(), &unset));
  auto seen = f.peer->RequestsTo("GET", "/_api/version");
  // Fatal on a mismatch, since the next lines index three requests.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].Query(), "");
  EXPECT_EQ(seen[1].Query(), "details=false");
  EXPECT_EQ(seen[2].Query(), "");
}

TEST(ClientTest, AdministrationCallsAndTheirErrors) {
  ClientFixture f;
  f.peer->On("GET", "/_admin/cluster/health", Answer::Error(403, 11, "forbidden"));
  auto health = f.client->Health(Context::Background());
  ASSERT_FALSE(health.has_value());
  const auto* se = As<shared::SorvelError>(health.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(*se, shared::SorvelError(true, 403, 11, "forbidden"));

  // This reply names the role "DBServer", yet it must give the same ServerRoleDBServer that
  // "PRIMARY" gives in the role table.
  f.peer->On("GET", "/_admin/cluster/health", Answer::JSON(200, R"({"ClusterId":"c1","Health":{"PRMR-1":{
      "Endpoint":"tcp://a:1","LastHeartbeatAcked":"2026-12-14T10:00:00Z","Role":"DBServer","Status":"GOOD",
      "Leading":true}}})"));
  health = f.client->Health(Context::Background());
  ASSERT_TRUE(health.has_value()) << health.error().Text();
  EXPECT_EQ(health->ID, "c1");
  EXPECT_EQ(health->Health.at("PRMR-1").Role, ServerRoleDBServer);
  EXPECT_EQ(health->Health.at("PRMR-1").Leading, true);

  f.peer->On("GET", "/_admin/log/level", Answer::JSON(200, R"({"general":"INFO"})"));
  // Without a server id no serverId parameter may be sent; this call is made first, so it is
  // seen[0].
  LogLevelsGetOptions none;
  LogLevelsGetOptions one{"PRMR-1"};
  ASSERT_TRUE(f.client->GetLogLevels(Context::Background(), &none));
  auto levels = f.client->GetLogLevels(Context::Background(), &one);
  ASSERT_TRUE(levels.has_value());
  EXPECT_EQ(levels->at("general"), "INFO");
  auto seen = f.peer->RequestsTo("GET", "/_admin/log/level");
  EXPECT_EQ(seen[0].Query(), "");
  EXPECT_EQ(seen[1].Query(), "serverId=PRMR-1");

  f.peer->On("PUT", "/_admin/server/mode", Answer::JSON(200, R"({"mode":"readonly"})"));
  ASSERT_TRUE(f.client->SetServerMode(Context::Background(), shared::ServerModeReadOnly));
  EXPECT_EQ(f.peer->RequestsTo("PUT", "/_admin/server/mode")[0].body, "{\"mode\":\"readonly\"}\n");
  f.peer->On("GET", "/_admin/server/id", Answer::JSON(200, R"({"id":"CRDN-1"})"));
  EXPECT_EQ(*f.client->ServerID(Context::Background()), "CRDN-1");
}

}  // namespace
}  // namespace vivodareze::quorvex::v2::sorveldb
