// The client wrapper against the emulated cluster (re-authentication after a
// secret change, the raw calls and their status rules) and against a
// scripted peer where the answer itself is the subject.
#include "pkg/sorveldb/client.h"

#include <gtest/gtest.h>

#include <mutex>

#include "cluster-emulator/cluster.h"
#include "pkg/sorveldb/client_config.h"
#include "pkg/sorveldb/errors.h"
#include "pkg/sorveldb/inventory.h"
#include "platform/httpclient/testing/fake_peer.h"
#include "platform/prom/text.h"
#include "quorvex/v2/sorveldb/client.h"
#include "quorvex/v2/sorveldb/database.h"

namespace vivodareze::sorveldb {
namespace {

namespace fakepeer = ::vivodareze::httpclient::testing;

// SHA-256 of {"indexes":[{"collection":"a","index":"i"},{"collection":"b","index":"i"}],"name":"v",
// "opts":{"x":1,"y":"\u003c\u0026\u003e"},"type":"search-alias"}, first 20 hex digits.
constexpr const char* kFixtureViewChecksum = "0c63625efe7e6fa25771";

// Holds credentials whose secret can change while a client is using them. The mutex guards only
// the secret, because the user name and password are never written after construction and so are
// read without a lock.
class Credentials final : public ClientAuthProvider {
 public:
  explicit Credentials(std::string secret, std::string user = "root", std::string password = "")
      : secret_(std::move(secret)), user_(std::move(user)), password_(std::move(password)) {}
  std::string GetJWTSecret() const override {
    // The return value is copied while the lock is still held, so a concurrent SetJWTSecret can
    // never expose a half-moved string to the caller.
    std::lock_guard lock(mu_);
    return secret_;
  }
  std::string GetPassword() const override { return password_; }
  std::string GetUserName() const override { return user_; }
  void SetJWTSecret(std::string secret) override {
    std::lock_guard lock(mu_);
    secret_ = std::move(secret);
  }

 private:
  mutable std::mutex mu_;
  std::string secret_, user_, password_;
};

// Builds a client from the given endpoints and credentials. A failed construction is recorded with
// EXPECT, since gtest's ASSERT macros need a function returning void. The result is then null, and
// callers must check it before use.
std::shared_ptr<Client> Make(std::vector<std::string> endpoints, std::shared_ptr<ClientAuthProvider> auth,
                             log::Logger log = log::Logger()) {
  ClientConfig config;
  config.Log = std::move(log);
  config.Auth = std::move(auth);
  // This is off by default in ClientConfig. The 401 test needs it on, as it expects a call to
  // succeed on its repeat after the secret changes.
  config.TryReAuth = true;
  config.Endpoints = std::move(endpoints);
  auto c = InitSorvelDBClient(config);
  EXPECT_TRUE(c) << c.error().Text();
  return c ? *c : nullptr;
}

// Starts a cluster of one agent, one coordinator and one DB server for each test, with a client
// that reaches it through the coordinator. The tests can therefore change the secret or stop a
// server without affecting one another.
class ClusterFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    emulator::EmulatorOptions o;
    o.agents = 1;
    o.coordinators = 1;
    o.dbservers = 1;
    // Must equal the secret given to Credentials below, otherwise the client's first calls would
    // be refused.
    o.jwt_secret = "first-secret";
    // The limits 2 and 4 differ from the ServerOptions defaults of 1 and 10, so a test can tell
    // values read from the server from values that were merely defaulted.
    o.data.min_replication_factor = 2;
    o.data.max_replication_factor = 4;
    o.disk_total_bytes = 1000;
    o.disk_free_bytes = 600;
    auto c = emulator::Cluster::Start(o);
    ASSERT_TRUE(c) << c.error().Text();
    cluster_ = std::move(*c);
    auth_ = std::make_shared<Credentials>("first-secret");
    client_ = Make(cluster_->endpoints().coordinators, auth_);
    ASSERT_NE(client_, nullptr);
  }

  // Returns the id of the first DB server listed, or an empty string when there is none. Metrics
  // are asked for by this id.
  std::string DBServerID() {
    for (const auto& s : cluster_->servers()) {
      if (s.role == emulator::Role::kDBServer) return s.id;
    }
    return "";
  }

  Context ctx_ = Context::Background();
  std::unique_ptr<emulator::Cluster> cluster_;
  // The same object is shared with the client's configuration, so a secret set here is what the
  // client gets the next time it asks for credentials.
  std::shared_ptr<Credentials> auth_;
  // Declared after the cluster, so the fixture drops its reference to the client before the
  // cluster is destroyed.
  std::shared_ptr<Client> client_;
};

// Moves the secret in two steps, first on the cluster and then in the credentials, to show both
// sides of the repeat rule: without different credentials the 401 is returned, with them the call
// is repeated.
TEST_F(ClusterFixture, A401IsRepeatedOnceWithTheNewSecret) {
  ASSERT_TRUE(client_->ReloadAuthentication(ctx_));
  const std::string server = DBServerID();
  // Success with the original secret comes first, so that the refusals further down can be put
  // down to the changed secret.
  ASSERT_TRUE(client_->Metrics(ctx_, server));

  cluster_->SetJwtSecret("second-secret");
  // The secret we hold is unchanged: both generations fail with the 401.
  auto reload = client_->ReloadAuthentication(ctx_);
  ASSERT_FALSE(reload);
  EXPECT_TRUE(IsSorvelErrorWithCode(reload.error(), 401)) << reload.error().Text();
  auto metrics = client_->Metrics(ctx_, server);
  ASSERT_FALSE(metrics);
  EXPECT_TRUE(IsSorvelErrorWithCode(metrics.error(), 401)) << metrics.error().Text();

  // The leader pushed the new secret: each call succeeds on its repeat.
  auth_->SetJWTSecret("second-secret");
  auto reloaded = client_->ReloadAuthentication(ctx_);
  EXPECT_TRUE(reloaded) << reloaded.error().Text();
  auto families = client_->Metrics(ctx_, server);
  ASSERT_TRUE(families) << families.error().Text();

  // These are the disk sizes the fixture gave the emulator, in the order total, then free.
  auto [usage, err] = GetDBServerDiskUsageFromMetrics(ctx_, *client_, server);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(usage.first, 1000);
  EXPECT_EQ(usage.second, 600);
}

// The two calls report in opposite senses: EnsureAnalyzer gives true when the analyzer already
// existed, EnsureIndex gives true when the index was created. Each is called twice with the same
// definition to see both answers.
TEST_F(ClusterFixture, EnsureAnalyzerAndIndexTellCreatedFromExisting) {
  auto db = client_->ClientV2()->Database(ctx_, "_system");
  ASSERT_TRUE(db) << db.error().Text();
  const std::string analyzer = R"({"name":"text_x","type":"identity","properties":{},"features":[]})";
  auto first = client_->EnsureAnalyzer(ctx_, **db, analyzer);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_FALSE(*first);  // 201: made now
  auto again = client_->EnsureAnalyzer(ctx_, **db, analyzer);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(*again);  // 200: it was there

  ASSERT_TRUE((*db)->CreateCollection(ctx_, "c1", nullptr));
  auto index = json::FreeObject::Parse(R"({"type":"persistent","fields":["a"],"name":"byA"})");
  ASSERT_TRUE(index);
  auto created = client_->EnsureIndex(ctx_, **db, "c1", sorveldb::InventoryIndex(*index));
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_TRUE(*created);  // 201
  auto existing = client_->EnsureIndex(ctx_, **db, "c1", sorveldb::InventoryIndex(*index));
  ASSERT_TRUE(existing) << existing.error().Text();
  EXPECT_FALSE(*existing);  // 200

  // The error must still be recognized as not found although its text has gained a prefix.
  auto missing = client_->EnsureIndex(ctx_, **db, "no-such", sorveldb::InventoryIndex(*index));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error())) << missing.error().Text();
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(missing.error().Text().rfind("connection.Do", 0), 0u) << missing.error().Text();

  auto stats = client_->GetCollectionStatistics(ctx_, "_system", "c1");
  ASSERT_TRUE(stats) << stats.error().Text();
  auto inventory = client_->DatabaseInventory(ctx_, "_system");
  ASSERT_TRUE(inventory) << inventory.error().Text();
  EXPECT_NE(inventory->CollectionByName("c1"), nullptr);
}

TEST_F(ClusterFixture, ServerOptionsReadOrDefaulted) {
  auto [options, err] = client_->GetServerOptions(ctx_);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(options.ClusterMinReplicationFactor, 2);
  EXPECT_EQ(options.ClusterMaxReplicationFactor, 4);
  EXPECT_FALSE(options.ForceUnipart);

  // A server that cannot be reached: the defaults come with the error.
  auto coordinator = cluster_->servers();
  // The client was given only coordinator endpoints, so stopping every coordinator leaves it no
  // server to ask.
  for (const auto& s : coordinator) {
    if (s.role == emulator::Role::kCoordinator) { ASSERT_TRUE(cluster_->Kill(s.id)); }
  }
  auto [fallback, failed] = client_->GetServerOptions(ctx_);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed.Text().rfind("could not fetch system DB", 0), 0u) << failed.Text();
  // Callers may go on with these values after an error, so they must be the defaults 1, 10 and
  // false and not the 2 and 4 read earlier.
  EXPECT_EQ(fallback.ClusterMinReplicationFactor, 1);
  EXPECT_EQ(fallback.ClusterMaxReplicationFactor, 10);
  EXPECT_FALSE(fallback.ForceUnipart);
}

TEST(Client, ViewChecksumIgnoresOrderIdsAndNumberForms) {
  auto peer = httpclient::testing::FakePeer::Start();
  ASSERT_TRUE(peer);
  auto client = Make({(*peer)->URL()}, std::make_shared<Credentials>(""));
  ASSERT_NE(client, nullptr);
  // The three bodies describe one view. They differ in key order, in the order of the indexes, in
  // id and globallyUniqueId, in the added error and code fields, in the number forms 1.0, 1 and
  // 1e0, and in whether the less-than sign is escaped.
  const std::vector<std::string> variants = {
      R"({"name":"v","type":"search-alias","id":"1","globallyUniqueId":"h1","indexes":[{"collection":"b","index":"i"},{"collection":"a","index":"i"}],"opts":{"x":1.0,"y":"<&>"}})",
      R"({"opts":{"y":"<&>","x":1},"indexes":[{"index":"i","collection":"a"},{"collection":"b","index":"i"}],"globallyUniqueId":"other","type":"search-alias","name":"v","id":"99","error":false,"code":200})",
      R"({"name":"v","type":"search-alias","indexes":[{"collection":"a","index":"i"},{"collection":"b","index":"i"}],"opts":{"x":1e0,"y":"\u003c&>"}})",
  };
  // The first variant's checksum becomes the reference for the others. Comparing it with the
  // constant after the loop also catches a change of encoding that shifts all three alike.
  std::string first;
  for (const std::string& body : variants) {
    (*peer)->On("GET", "/_db/d/_api/view/v/properties", httpclient::testing::Answer::JSON(200, body));
    auto sum = client->GetChecksumViewSynchronization(Context::Background(), "d", "v");
    ASSERT_TRUE(sum) << sum.error().Text();
    ASSERT_EQ(sum->size(), 20u);
    EXPECT_EQ(sum->find_first_not_of("0123456789abcdef"), std::string::npos);
    if (first.empty()) first = *sum;
    EXPECT_EQ(*sum, first) << body;
  }
  // Fixed by the encoding: both data centers must compute the same value.
  EXPECT_EQ(first, kFixtureViewChecksum);

  (*peer)->On("GET", "/_db/d/_api/view/gone/properties", httpclient::testing::Answer::Error(404, 1203, "not found"));
  auto gone = client->GetChecksumViewSynchronization(Context::Background(), "d", "gone");
  ASSERT_FALSE(gone);
  // The added context, which names the view, must not hide the not-found code from callers that
  // branch on it.
  EXPECT_TRUE(IsNotFound(gone.error()));
  EXPECT_EQ(gone.error().Text().rfind("failed to get view gone", 0), 0u);
}

TEST(Client, NamesFromTheInventoryAreEscapedAsOneSegment) {
  auto peer = httpclient::testing::FakePeer::Start();
  ASSERT_TRUE(peer);
  (*peer)->Fallback([](const httpclient::testing::Recorded&) { return httpclient::testing::Answer::JSON(200, R"({"figures":{}})"); });
  auto client = Make({(*peer)->URL()}, std::make_shared<Credentials>(""));
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->GetCollectionStatistics(Context::Background(), "..", "x/../../_admin?y#z"));
  // Names are escaped as the typed operations escape them, so that the
  // chooser's key of a database is the same on both roads.
  ASSERT_TRUE(client->GetCollectionStatistics(Context::Background(), "x y;1", "c,1"));
  auto sent = (*peer)->Requests();
  ASSERT_EQ(sent.size(), 2u);
  // A name of two dots is escaped whole, since a bare one would be read as a step up the path. In
  // the longer name the slashes, question mark and hash are escaped, so it stays one segment,
  // while its dots can remain.
  EXPECT_EQ(sent[0].target, "/_db/%2E%2E/_api/collection/x%2F..%2F..%2F_admin%3Fy%23z/figures");
  // Only the space is escaped here; the semicolon and comma stay as they are.
  EXPECT_EQ(sent[1].target, "/_db/x%20y;1/_api/collection/c,1/figures");
}

// An inventory whose replication state is a text the client does not know
// reads with an empty state; the text goes to the client's log, and nothing
// to standard output, where operator commands print their tables.
TEST(Client, AnUnknownReplicationStateGoesToTheClientsLog) {
  auto peer = fakepeer::FakePeer::Start();
  ASSERT_TRUE(peer);
  (*peer)->On("GET", "/_db/d/_api/replication/clusterInventory",
              fakepeer::Answer::JSON(200, R"({"collections":[],"views":[],"state":"bogus","tick":"1"})"));
  auto lines = std::make_shared<log::MemoryWriter>();
  // The test keeps its own handle on the memory writer, so it can read back what the client
  // logged.
  auto client = Make({(*peer)->URL()}, std::make_shared<Credentials>(""),
                     log::Logger(log::LoggerOptions{.outputs = {{.format = log::Format::kJSON, .writer = lines}}}));
  ASSERT_NE(client, nullptr);
  // Capture starts just before the call and ends with GetCapturedStdout, so it covers only what
  // the inventory call prints.
  testing::internal::CaptureStdout();
  auto inv = client->DatabaseInventory(Context::Background(), "d");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(inv) << inv.error().Text();
  // The unknown text does not fail the call; it yields a state that is not running.
  EXPECT_FALSE(inv->State.Running);
  EXPECT_NE(lines->Text().find("unrecognized ReplicationState value: bogus"), std::string::npos) << lines->Text();
}

TEST(Client, GaugeValues) {
  auto families = prom::ParseText(
      "# TYPE g gauge\ng 12.9\n# TYPE c counter\nc 3\n# TYPE e gauge\n");
  ASSERT_TRUE(families) << families.error().Text();
  MetricFamilies byName;
  for (auto& f : *families) byName[f.name] = f;
  // The fraction is cut off, not rounded: 12.9 gives 12, not 13.
  EXPECT_EQ(*getIntGaugeValue(byName, "g"), 12);
  struct Case {
    const char* name;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{{"missing", "metrics family missing not found"},
                                         {"c", "expected metrics c to be of 'gauge' type"}}) {
    auto v = getIntGaugeValue(byName, c.name);
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(v.error().Text(), c.error);
  }
  // Set by hand as a gauge without samples, so this case does not depend on how the parser treats
  // a family that has only a TYPE line.
  byName["e"] = prom::MetricFamily{.name = "e", .type = prom::MetricType::kGauge};
  EXPECT_EQ(getIntGaugeValue(byName, "e").error().Text(), "no metrics found for e");
}

// A null client is refused with an error when wrapping, before any call could use it.
TEST(Client, WrapClientNeedsTheFirstGenerationClient) {
  auto wrapped = WrapClient(nullptr, nullptr);
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().Text(), "client is nil");
}

}  // namespace
}  // namespace vivodareze::sorveldb
