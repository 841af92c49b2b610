/*
 * Starts a real cluster on loopback ports and checks it from both sides: requests go out through
 * an HTTP client, while the cluster object is asked directly for the state they should have
 * produced. The fixture gives each test a fresh cluster, so keys, users, faults and killed servers
 * never carry over to the next one. Several bodies are compared as exact strings, which makes key
 * order and spacing of the answers part of what is tested. URLs come from the running cluster
 * because the system picks the ports.
 */
#include "cluster-emulator/cluster.h"

#include <gtest/gtest.h>

#include "pkg/jwt/jwt.h"
#include "platform/base64/base64.h"
#include "platform/httpclient/transport.h"
#include "platform/json/value.h"

namespace vivodareze::emulator {
namespace {

using httpclient::Response;

class ClusterTest : public ::testing::Test {
 protected:
  // An ASSERT here ends the setup and gtest then skips the test body, so tests can use the
  // cluster, the transport and the token without checking them.
  void SetUp() override {
    EmulatorOptions options;
    options.root_password = "pw";
    // An agency poll that finds nothing new waits before it answers; a short wait keeps such polls
    // from slowing the tests.
    options.agency.poll_wait = std::chrono::milliseconds(100);
    auto c = Cluster::Start(options);
    ASSERT_TRUE(c) << c.error().Text();
    cluster_ = std::move(*c);
    httpclient::TransportOptions t;
    // The redirect test has to see the 307 and its Location itself; a client that followed
    // redirects would hide both behind the leader's answer.
    t.follow_redirects = false;
    t.connect_timeout = std::chrono::seconds(5);
    auto transport = httpclient::Transport::New(t);
    ASSERT_TRUE(transport);
    transport_ = *transport;
    // Signed with the secret the cluster made for itself, since the options give none. The header
    // is a fixed string, so it stops working once a test changes the secret.
    token_ = *jwt::CreateSorveldJwtAuthorizationHeader(cluster_->jwt_secret());
  }

  // Sends one request and returns the answer whatever its status; the Result is an error only when
  // no answer came, as with a refused or dropped connection. Tests that dereference the result
  // directly rely on the server being up.
  Result<Response> Do(const std::string& method, const std::string& url, std::string body = "",
                      std::optional<std::string> authorization = std::nullopt) {
    httpclient::Request req;
    req.method = method;
    req.url = url;
    // Three cases: no argument sends the fixture's token, a non-empty string is sent as given, and
    // an empty string sends no Authorization header at all.
    std::string auth = authorization.value_or(token_);
    if (!auth.empty()) req.headers.push_back({"Authorization", auth});
    if (!body.empty()) req.body = std::make_shared<const std::string>(std::move(body));
    // An upper bound, so that a server that never answers fails the test instead of hanging it.
    auto ctx = WithTimeout(Context::Background(), std::chrono::seconds(20));
    return transport_->Do(ctx.ctx, req);
  }

  // Asked anew on each call, because the leader changes when its agent is killed. Needs a running
  // agent: with none the leader's ID is empty, no server is found and the optional must not be
  // dereferenced.
  std::string Leader() { return cluster_->server(cluster_->agency_leader())->url; }
  std::string Coordinator() { return cluster_->endpoints().coordinators[0]; }
  std::string Basic(std::string_view user, std::string_view pw) {
    return "Basic " + base64::Encode(std::string(user) + ":" + std::string(pw));
  }
  // Returns a copy taken at the time of the call, so its `running` flag and URL don't follow later
  // kills or restarts. With no server of the role the result is a default ServerInfo with an empty
  // ID and URL.
  ServerInfo First(Role role) {
    for (const auto& s : cluster_->servers()) {
      if (s.role == role) return s;
    }
    return {};
  }

  // Members are destroyed in reverse order, so the fixture lets go of its transport before the
  // cluster stops its servers.
  std::unique_ptr<Cluster> cluster_;
  std::shared_ptr<httpclient::Transport> transport_;
  std::string token_;
};

// Checks the shared error shape: `error` true, `code` repeating the HTTP status, a numeric
// `errorNum` and a text message. Raw JSON is compared, so a number sent as a string, "401" for
// 401, fails. The ASSERT leaves only this helper; the calling test goes on.
void ExpectErrorBody(const Response& r, int status, int error_num) {
  EXPECT_EQ(r.status, status);
  EXPECT_NE(r.Get("Content-Type").find("application/json"), std::string::npos);
  auto v = json::Parse(r.body);
  ASSERT_TRUE(v) << r.body;
  EXPECT_EQ(v->Find("error")->raw(), "true") << r.body;
  EXPECT_EQ(v->Find("code")->raw(), std::to_string(status)) << r.body;
  EXPECT_EQ(v->Find("errorNum")->raw(), std::to_string(error_num)) << r.body;
  EXPECT_EQ(v->Find("errorMessage")->kind(), json::Kind::kString) << r.body;
}

TEST_F(ClusterTest, ShapeAndEndpoints) {
  auto eps = cluster_->endpoints();
  EXPECT_EQ(eps.agents.size(), 3u);
  EXPECT_EQ(eps.coordinators.size(), 2u);
  EXPECT_EQ(eps.dbservers.size(), 3u);
  // The default options carry no secret, so the cluster made one and has to show it here, or a
  // client could not sign a token.
  auto line = json::Parse(cluster_->EndpointsJSON());
  ASSERT_TRUE(line);
  EXPECT_EQ(line->Find("jwtSecret")->string(), cluster_->jwt_secret());
  struct Want {
    Role role;
    const char* prefix;
    const char* role_name;
  } wants[] = {{Role::kAgent, "AGNT-", "AGENT"}, {Role::kCoordinator, "CRDN-", "COORDINATOR"},
               {Role::kDBServer, "PRMR-", "PRIMARY"}};
  for (const auto& want : wants) {
    auto s = First(want.role);
    EXPECT_TRUE(s.id.starts_with(want.prefix)) << s.id;
    auto id = Do("GET", s.url + "/_admin/server/id");
    ASSERT_TRUE(id);
    EXPECT_EQ(json::Parse(id->body)->Find("id")->string(), s.id);
    // The `/_db/_system` prefix must lead to the same route as the bare path used for the ID
    // above.
    auto role = Do("GET", s.url + "/_db/_system/_admin/server/role");
    ASSERT_TRUE(role);
    EXPECT_EQ(role->body, std::string(R"({"error":false,"code":200,"role":")") + want.role_name + R"(","mode":"default"})");
  }
  // A new cluster's agency is already filled in: plan version 1, not read-only, and reboot ID 1
  // for each server checked. The restart test counts up from that 1.
  auto plan = cluster_->agency().Get("/sorvel/Plan/Version");
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->scalar, "1");
  EXPECT_EQ(cluster_->agency().Get("/sorvel/Readonly")->scalar, "false");
  EXPECT_EQ(cluster_->agency().Get("/sorvel/Current/ServersKnown/" + First(Role::kDBServer).id + "/rebootId")->scalar, "1");
}

TEST_F(ClusterTest, FailedPreconditionOverHTTP) {
  // A transaction is a pair of operations and preconditions. `oldEmpty` holds because nothing has
  // written `/a` yet, so this one commits, and the result is the index it was given.
  auto ok = Do("POST", Leader() + "/_api/agency/write", R"([[{"/a":{"op":"set","new":1}},{"/a":{"oldEmpty":true}}]])");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  uint64_t index = cluster_->agency().commit_index();
  EXPECT_EQ(ok->body, "{\"results\":[" + std::to_string(index) + "]}");
  // Through a coordinator, as clients without agent endpoints send it.
  auto failed = Do("POST", Coordinator() + "/_api/agency/write",
                   R"([[{"/a":{"op":"set","new":2},"/b":{"op":"set","new":2}},{"/a":{"oldEmpty":true}}]])");
  // The same precondition now fails, as `/a` is 1. The answer is 412 with index 0 in place of a
  // log index.
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 412);
  EXPECT_EQ(failed->body, R"({"results":[0]})");
  // A refused transaction takes no log index, and none of its operations apply: the read below
  // asks for `/b` too and gets only `/a`, still with its old value 1.
  EXPECT_EQ(cluster_->agency().commit_index(), index);
  auto read = Do("POST", Leader() + "/_api/agency/read", R"([["/a","/b"]])");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->body, R"([{"a":1}])");
}

TEST_F(ClusterTest, TTLExpiryShowsInThePollLog) {
  auto w = Do("POST", Leader() + "/_api/agency/write",
              R"([[{"/sorveldb/vivodareze/masters/m1":{"op":"set","new":"http://m1","ttl":1}}]])");
  ASSERT_TRUE(w);
  ASSERT_EQ(w->status, 200);
  uint64_t written = cluster_->agency().commit_index();
  // The key lives for 1 second, so a step of 2 expires it without the test sleeping. The expiry is
  // a log entry of its own: if the write got index 40, the delete gets 41, which is where the poll
  // below starts.
  cluster_->StepClock(std::chrono::seconds(2));
  auto poll = Do("GET", Leader() + "/_api/agency/poll?index=" + std::to_string(written + 1));
  ASSERT_TRUE(poll);
  EXPECT_EQ(poll->body, "{\"result\":{\"commitIndex\":" + std::to_string(written + 1) +
                            ",\"firstIndex\":" + std::to_string(written + 1) + ",\"log\":[{\"index\":" +
                            std::to_string(written + 1) +
                            ",\"query\":{\"/sorveldb/vivodareze/masters/m1\":{\"op\":\"delete\"}}}]}}");
}

TEST_F(ClusterTest, PollFromZeroMiddleAndNewest) {
  for (int i = 0; i < 3; ++i) {
    // The first increment finds no `/x` and counts from 0, so three of them give 3, each in a log
    // entry of its own.
    ASSERT_EQ(Do("POST", Leader() + "/_api/agency/write", R"([[{"/x":{"op":"increment"}}]])")->status, 200);
  }
  uint64_t commit = cluster_->agency().commit_index();
  // Without an index the poll answers with a snapshot, `readDB`, and firstIndex 0 rather than the
  // log. It holds the whole tree, including the plan the cluster wrote at start.
  auto whole = Do("GET", Leader() + "/_api/agency/poll");
  ASSERT_TRUE(whole);
  auto v = json::Parse(whole->body);
  ASSERT_TRUE(v) << whole->body;
  const json::Value* result = v->Find("result");
  EXPECT_EQ(result->Find("firstIndex")->raw(), "0");
  EXPECT_EQ(result->Find("commitIndex")->raw(), std::to_string(commit));
  EXPECT_EQ(result->Find("readDB")->Find("x")->raw(), "3");
  EXPECT_EQ(result->Find("readDB")->Find("sorvel")->Find("Plan")->Find("Version")->raw(), "1");

  // Both ends are included: with commit 20 the poll starts at 19 and returns entries 19 and 20,
  // hence two items with the newest last.
  auto middle = Do("GET", Leader() + "/_api/agency/poll?index=" + std::to_string(commit - 1));
  ASSERT_TRUE(middle);
  v = json::Parse(middle->body);
  result = v->Find("result");
  EXPECT_EQ(result->Find("firstIndex")->raw(), std::to_string(commit - 1));
  ASSERT_EQ(result->Find("log")->items().size(), 2u);
  EXPECT_EQ(result->Find("log")->items()[1].raw(),
            "{\"index\":" + std::to_string(commit) + ",\"query\":{\"/x\":{\"op\":\"increment\"}}}");

  // Index commit + 1 doesn't exist yet, so the poll waits out its short timeout and then returns
  // the commit index alone, with no `firstIndex` or `log`. Nothing else may write to the agency
  // meanwhile.
  auto newest = Do("GET", Leader() + "/_api/agency/poll?index=" + std::to_string(commit + 1) + "&timeout=0.05");
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->body, "{\"result\":{\"commitIndex\":" + std::to_string(commit) + "}}");
}

TEST_F(ClusterTest, FollowersRedirectToTheLeader) {
  std::string leader = cluster_->agency_leader();
  std::string follower;
  for (const auto& s : cluster_->servers()) {
    // Any agent but the leader will do; the loop ends up with the last one.
    if (s.role == Role::kAgent && s.id != leader) follower = s.url;
  }
  auto r = Do("POST", follower + "/_api/agency/read?x=1", R"([["/"]])");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 307);
  // The Location must keep path and query, or a client repeating the request at the leader would
  // ask for something else.
  EXPECT_EQ(r->Get("Location"), Leader() + "/_api/agency/read?x=1");

  // With redirects off the same follower answers by itself, from the agency state that all agents
  // share.
  cluster_->SetFollowersRedirect(false);
  r = Do("POST", follower + "/_api/agency/read", R"([["/sorvel/Readonly"]])");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"([{"sorvel":{"Readonly":false}}])");
}

TEST_F(ClusterTest, KillingTheLeaderMovesTheAgencyAndRestartRaisesTheRebootId) {
  std::string old_leader = cluster_->agency_leader();
  // Kept before the kill, because Leader() names another agent afterwards and the old address is
  // needed to see it refuse and later come back.
  std::string url = Leader();
  ASSERT_TRUE(cluster_->Kill(old_leader));
  EXPECT_FALSE(Do("GET", url + "/_api/version"));  // refused
  EXPECT_NE(cluster_->agency_leader(), old_leader);
  EXPECT_EQ(Do("POST", Leader() + "/_api/agency/read", R"([["/a"]])")->status, 200);
  ASSERT_TRUE(cluster_->Restart(old_leader));
  EXPECT_EQ(Do("GET", url + "/_api/version")->status, 200);

  // This copy predates the kill, so its URL can be compared with the one after the restart.
  auto db = First(Role::kDBServer);
  std::string key = "/sorvel/Current/ServersKnown/" + db.id + "/rebootId";
  ASSERT_TRUE(cluster_->Kill(db.id));
  auto health = Do("GET", Coordinator() + "/_admin/cluster/health");
  ASSERT_TRUE(health);
  auto h = json::Parse(health->body);
  ASSERT_TRUE(h) << health->body;
  // A killed server stays in the health record and is marked FAILED; it doesn't drop out of the
  // list.
  EXPECT_EQ(h->Find("Health")->Find(db.id)->Find("Status")->string(), "FAILED");
  ASSERT_TRUE(cluster_->Restart(db.id));
  // Up from the 1 set at start: one restart adds one.
  EXPECT_EQ(cluster_->agency().Get(key)->scalar, "2");
  EXPECT_EQ(cluster_->server(db.id)->url, db.url);  // same port
}

TEST_F(ClusterTest, Authentication) {
  std::string url = Coordinator() + "/_api/version";
  // An empty `authorization` means no header is sent. The last case cuts the 7 characters of
  // "bearer " off the token and puts "Bearer " in front, so the scheme has to be matched without
  // regard to case.
  struct Case {
    std::string name;
    std::string authorization;
    int status;
  } cases[] = {
      {"no credentials", "", 401},
      {"token of another secret", *jwt::CreateSorveldJwtAuthorizationHeader("other"), 401},
      {"garbage token", "bearer abc.def.ghi", 401},
      {"wrong password", Basic("root", "nope"), 401},
      {"unknown user", Basic("alice", "pw"), 401},
      {"root password", Basic("root", "pw"), 200},
      {"token", token_, 200},
      {"token, prefix in capitals", "Bearer " + token_.substr(7), 200},
  };
  for (const auto& c : cases) {
    auto r = Do("GET", url, "", c.authorization);
    ASSERT_TRUE(r) << c.name;
    if (c.status == 401) {
      ExpectErrorBody(*r, 401, 11);
    } else {
      EXPECT_EQ(r->status, c.status) << c.name;
    }
  }
  // Takes effect on running servers at once: the fixture's token, signed with the old secret, is
  // refused by the very next request.
  cluster_->SetJwtSecret("new-secret");
  EXPECT_EQ(Do("GET", url)->status, 401);
  EXPECT_EQ(Do("GET", url, "", *jwt::CreateSorveldJwtAuthorizationHeader("new-secret"))->status, 200);
}

// Users live as documents of _system/_users: what a synchronization copies
// from another cluster's collection becomes a user (with its password) once
// the user data is reloaded, and a removed document removes the user.
TEST_F(ClusterTest, UsersAreDocumentsThatAReloadTakesBack) {
  std::string c = Coordinator();
  ASSERT_EQ(Do("POST", c + "/_api/user", R"({"user":"alice","passwd":"secret-a"})")->status, 201);
  // Gives alice a right that differs from a plain default, so that it can be recognized in bob's
  // copy further down.
  ASSERT_EQ(Do("PUT", c + "/_api/user/alice/database/_system", R"({"grant":"ro"})")->status, 200);
  // The batch size is far above the number of users, so the first answer holds them all and no
  // second batch has to be fetched.
  auto listed = Do("POST", c + "/_api/cursor", R"({"query":"FOR doc IN _users RETURN doc","batchSize":100})");
  ASSERT_TRUE(listed && listed->status == 201) << (listed ? listed->body : listed.error().Text());
  EXPECT_EQ(listed->body.find("secret-a"), std::string::npos) << "a password is stored in the clear";
  auto docs = json::Parse(listed->body);
  ASSERT_TRUE(docs);
  std::string alice;
  for (const auto& d : docs->Find("result")->items()) {
    // Keeps the document's raw text, so every field goes along, including the stored form of the
    // password, which the test doesn't need to know.
    if (d.Find("user")->string() == "alice") alice = std::string(d.raw());
  }
  ASSERT_FALSE(alice.empty()) << listed->body;

  // Another cluster's alice arrives under another name and key, as plain
  // document writes do.
  std::string bob = alice;
  // The quotes are part of the pattern, so only strings that are exactly "alice" change; a longer
  // string that ends in alice stays as it is. The search resumes after the inserted text.
  for (auto [from, to] : {std::pair<std::string, std::string>{"\"alice\"", "\"bob\""}}) {
    for (size_t at = bob.find(from); at != std::string::npos; at = bob.find(from, at + to.size())) {
      bob.replace(at, from.size(), to);
    }
  }
  auto written = Do("POST", c + "/_api/document/_users?overwrite=true&isRestore=true", bob);
  ASSERT_TRUE(written && written->status < 300) << (written ? written->body : "");
  // Logins are checked against the loaded user data, not the collection, so the document alone
  // doesn't let bob in yet.
  EXPECT_EQ(Do("GET", c + "/_api/version", "", Basic("bob", "secret-a"))->status, 401) << "known before a reload";
  ASSERT_EQ(Do("GET", c + "/_admin/auth/reload")->status, 200);
  // Alice's password works for bob, so its stored form must not depend on the user's name.
  EXPECT_EQ(Do("GET", c + "/_api/version", "", Basic("bob", "secret-a"))->status, 200);
  EXPECT_EQ(Do("GET", c + "/_api/version", "", Basic("bob", "wrong"))->status, 401);
  auto access = Do("GET", c + "/_api/user/bob/database/_system");
  ASSERT_TRUE(access);
  EXPECT_NE(access->body.find("\"ro\""), std::string::npos) << access->body;

  // The document's key is the user name. Deleting it, like writing it, changes who can log in only
  // after the reload that follows.
  ASSERT_LT(Do("DELETE", c + "/_api/document/_users/alice")->status, 300);
  ASSERT_EQ(Do("GET", c + "/_admin/auth/reload")->status, 200);
  EXPECT_EQ(Do("GET", c + "/_api/user/alice")->status, 404);
  EXPECT_EQ(Do("GET", c + "/_api/version", "", Basic("alice", "secret-a"))->status, 401);
  // The reload rebuilds users from documents, so root must have one too, or it would be locked out
  // here.
  EXPECT_EQ(Do("GET", c + "/_api/version", "", Basic("root", "pw"))->status, 200);

  // A change through the users interface rewrites the document.
  ASSERT_EQ(Do("PATCH", c + "/_api/user/bob", R"({"active":false})")->status, 200);
  // Without this reload a change held only in memory would pass; with it, `active` must have
  // reached the document, or bob could log in again.
  ASSERT_EQ(Do("GET", c + "/_admin/auth/reload")->status, 200);
  EXPECT_EQ(Do("GET", c + "/_api/version", "", Basic("bob", "secret-a"))->status, 401);
  auto user = Do("GET", c + "/_api/user/bob");
  ASSERT_TRUE(user);
  EXPECT_NE(user->body.find("\"active\":false"), std::string::npos) << user->body;
}

TEST_F(ClusterTest, ServerRoutes) {
  auto version = Do("GET", Coordinator() + "/_api/version?details=true");
  ASSERT_TRUE(version);
  auto v = json::Parse(version->body);
  EXPECT_EQ(v->Find("version")->string(), "3.11.4");
  EXPECT_EQ(v->Find("details")->Find("role")->string(), "COORDINATOR");
  // Details come only when asked for; otherwise the key is absent, not empty.
  EXPECT_EQ(json::Parse(Do("GET", Coordinator() + "/_api/version")->body)->Find("details"), nullptr);

  auto health = json::Parse(Do("GET", Coordinator() + "/_admin/cluster/health")->body);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->Find("ClusterId")->string(), cluster_->cluster_id());
  // 3 agents, 2 coordinators and 3 DB servers, the default options.
  EXPECT_EQ(health->Find("Health")->members().size(), 8u);
  for (const auto& s : cluster_->servers()) {
    const json::Value* e = health->Find("Health")->Find(s.id);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Find("Endpoint")->string(), s.endpoint);
    EXPECT_EQ(e->Find("Role")->string(), HealthRoleName(s.role));
    EXPECT_EQ(e->Find("Status")->string(), "GOOD");
    EXPECT_EQ(e->Find("ShortName")->string(), s.short_name);
    EXPECT_FALSE(e->Find("Host")->string().empty());
  }
  // Health is a coordinator route; a DB server doesn't know the path.
  EXPECT_EQ(Do("GET", First(Role::kDBServer).url + "/_admin/cluster/health")->status, 404);

  auto endpoints = json::Parse(Do("GET", Coordinator() + "/_api/cluster/endpoints")->body);
  ASSERT_EQ(endpoints->Find("endpoints")->items().size(), 2u);
  EXPECT_EQ(endpoints->Find("endpoints")->items()[0].Find("endpoint")->string(), First(Role::kCoordinator).endpoint);

  // Server mode: a PUT flips the agency's flag, which every server reports.
  auto put = Do("PUT", Coordinator() + "/_admin/server/mode", R"({"mode":"readonly"})");
  EXPECT_EQ(put->status, 200);
  EXPECT_EQ(cluster_->agency().Get("/sorvel/Readonly")->scalar, "true");
  EXPECT_EQ(json::Parse(Do("GET", First(Role::kDBServer).url + "/_admin/server/mode")->body)->Find("mode")->string(),
            "readonly");
  // An unknown mode is refused with 400 and error number 10.
  ExpectErrorBody(*Do("PUT", Coordinator() + "/_admin/server/mode", R"({"mode":"sideways"})"), 400, 10);

  auto levels = Do("PUT", Coordinator() + "/_admin/log/level", R"({"agency":"debug"})");
  EXPECT_EQ(json::Parse(levels->body)->Find("agency")->string(), "DEBUG");
  auto db = First(Role::kDBServer);
  // With `serverId` the coordinator changes the level on that server, not its own, which the DB
  // server confirms when asked directly. Levels are taken in lower case and reported in capitals.
  EXPECT_EQ(Do("PUT", Coordinator() + "/_admin/log/level?serverId=" + db.id, R"({"requests":"trace"})")->status, 200);
  EXPECT_EQ(json::Parse(Do("GET", db.url + "/_admin/log/level")->body)->Find("requests")->string(), "TRACE");

  auto metrics = Do("GET", Coordinator() + "/_admin/metrics/v2?serverId=" + db.id);
  ASSERT_EQ(metrics->status, 200);
  // The default disk sizes written out: 100 << 30 is 107374182400 and 60 << 30 is 64424509440.
  EXPECT_NE(metrics->body.find("rocksdb_total_disk_space{serverId=\"" + db.id + "\"} 107374182400\n"), std::string::npos);
  EXPECT_NE(metrics->body.find("rocksdb_free_disk_space{serverId=\"" + db.id + "\"} 64424509440\n"), std::string::npos);

  EXPECT_EQ(Do("GET", Coordinator() + "/_admin/echo")->status, 200);
  EXPECT_EQ(Do("GET", Coordinator() + "/_admin/auth/reload")->status, 200);
  ExpectErrorBody(*Do("GET", Coordinator() + "/_api/nothing"), 404, 404);
}

TEST_F(ClusterTest, AKnownPathAskedWithAnotherMethodIs405WithAllow) {
  // Allow is compared as text, so its methods must come in alphabetical order with OPTIONS among
  // them. Cases that leave `authorization` out use the token; the kill route needs root's password
  // to get as far as the method check.
  struct Case {
    std::string method, url, allow;
    std::optional<std::string> authorization;
  } cases[] = {
      {"DELETE", Coordinator() + "/_api/version", "GET, OPTIONS"},
      {"POST", Coordinator() + "/_db/_system/_api/version", "GET, OPTIONS"},
      {"PATCH", Coordinator() + "/_api/collection", "GET, OPTIONS, POST"},
      {"GET", Leader() + "/_api/agency/write", "OPTIONS, POST"},
      {"POST", Coordinator() + "/_emulator/servers/" + First(Role::kDBServer).id + "/kill", "OPTIONS, PUT",
       Basic("root", "pw")},
  };
  for (const auto& c : cases) {
    auto r = Do(c.method, c.url, "", c.authorization);
    ASSERT_TRUE(r) << c.url;
    ExpectErrorBody(*r, 405, 405);
    EXPECT_EQ(r->Get("Allow"), c.allow) << c.method << " " << c.url;
  }
  // Paths this server has under no method stay unknown.
  ExpectErrorBody(*Do("DELETE", Coordinator() + "/_api/nothing"), 404, 404);
  // Agents and coordinators have this path, a DB server doesn't, so the answer is 404 and not 405:
  // what counts is the routes of the server asked.
  ExpectErrorBody(*Do("GET", First(Role::kDBServer).url + "/_api/agency/write"), 404, 404);
}

TEST_F(ClusterTest, FaultSwitches) {
  auto crdn = First(Role::kCoordinator);
  std::string url = crdn.url + "/_api/version";

  // SetFaults replaces the server's whole set of faults, so each case below starts without those
  // of the one before.
  ASSERT_TRUE(cluster_->SetFaults(crdn.id, Faults{.not_leader = true}));
  ExpectErrorBody(*Do("GET", url), 503, 1496);

  // The prefix "/_api/ver" covers "/_api/version" but not "/_admin/server/id", which still answers
  // 200. That also shows the not-leader fault is gone.
  ASSERT_TRUE(cluster_->SetFaults(crdn.id, Faults{.status_prefix = "/_api/ver", .prefix_status = 500}));
  EXPECT_EQ(Do("GET", url)->status, 500);
  EXPECT_EQ(Do("GET", crdn.url + "/_admin/server/id")->status, 200);

  // The count goes down with each failed request: two get 503, the third is served.
  ASSERT_TRUE(cluster_->SetFaults(crdn.id, Faults{.fail_next = 2, .fail_status = 503}));
  EXPECT_EQ(Do("GET", url)->status, 503);
  EXPECT_EQ(Do("GET", url)->status, 503);
  EXPECT_EQ(Do("GET", url)->status, 200);

  for (CloseMode mode : {CloseMode::kBeforeRead, CloseMode::kAfterRead}) {
    ASSERT_TRUE(cluster_->SetFaults(crdn.id, Faults{.close = mode}));
    auto r = Do("POST", url, "{\"a\":1}");
    EXPECT_FALSE(r);  // the peer hung up without an answer
    // This fault has no count and would drop later requests too, so it is cleared before the
    // server is asked again.
    ASSERT_TRUE(cluster_->SetFaults(crdn.id, Faults{}));
    EXPECT_EQ(Do("GET", url)->status, 200);
  }

  // Over HTTP: only with the root password; a token is not enough.
  std::string faults = crdn.url + "/_emulator/faults";
  EXPECT_EQ(Do("PUT", faults, R"({"notLeader":true})")->status, 401);
  // The switch itself answers 200 and doesn't use up the failure it sets; the next request gets
  // the 502 and the one after is normal.
  auto put = Do("PUT", faults, R"({"failNext":{"count":1,"code":502}})", Basic("root", "pw"));
  ASSERT_EQ(put->status, 200) << put->body;
  EXPECT_EQ(Do("GET", url)->status, 502);
  EXPECT_EQ(Do("GET", url)->status, 200);
  EXPECT_EQ(Do("PUT", faults, R"({"close":"sometimes"})", Basic("root", "pw"))->status, 400);
  // Another server's switch, and the clock.
  auto db = First(Role::kDBServer);
  // The `server` parameter aims the switch at another server than the one asked, and DELETE with
  // the same parameter clears it.
  EXPECT_EQ(Do("PUT", faults + "?server=" + db.id, R"({"notLeader":true})", Basic("root", "pw"))->status, 200);
  EXPECT_EQ(Do("GET", db.url + "/_api/version")->status, 503);
  EXPECT_EQ(Do("DELETE", faults + "?server=" + db.id, "", Basic("root", "pw"))->status, 200);
  EXPECT_EQ(Do("GET", db.url + "/_api/version")->status, 200);
}

TEST_F(ClusterTest, DelayFaultHoldsTheAnswer) {
  auto crdn = First(Role::kCoordinator);
  ASSERT_TRUE(cluster_->SetFaults(crdn.id, Faults{.delay = std::chrono::milliseconds(300)}));
  // Taken before the request is sent, so connecting can only lengthen the measured time. The
  // cluster runs on the real clock here, and only a lower bound is checked, which a slow machine
  // can't break.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Do("GET", crdn.url + "/_api/version")->status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

// Stands outside the fixture, since it needs two clusters with options of their own. Both leave
// the port at 0, so the system picks different ones and they can run at the same time.
TEST(ClusterSideBySide, TwoClustersRunAtOnceWithTheirOwnSecrets) {
  auto a = Cluster::Start({.agents = 1, .coordinators = 1, .dbservers = 1});
  auto b = Cluster::Start({.agents = 1, .coordinators = 1, .dbservers = 1, .jwt_secret = "given"});
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)->endpoints().coordinators[0], (*b)->endpoints().coordinators[0]);
  EXPECT_NE((*a)->jwt_secret(), "given");
  EXPECT_EQ((*b)->jwt_secret(), "given");
  EXPECT_EQ(json::Parse((*b)->EndpointsJSON())->Find("jwtSecret"), nullptr);  // only a made secret is shown
}

}  // namespace
}  // namespace vivodareze::emulator
