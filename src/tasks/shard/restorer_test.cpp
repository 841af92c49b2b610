// The writers of the users collection, of analyzers and of the hidden graph
// collections against an emulated target cluster.
#include "tasks/shard/restorer.h"

#include <gtest/gtest.h>

#include "cluster-emulator/cluster.h"
#include "pkg/sorveldb/client.h"
#include "pkg/sorveldb/client_config.h"
#include "quorvex/v2/sorveldb/client.h"
#include "quorvex/v2/sorveldb/collection.h"
#include "quorvex/v2/sorveldb/database.h"
#include "tasks/shard/restorer_analyzers.h"
#include "tasks/shard/restorer_base_collection.h"
#include "tasks/shard/restorer_users.h"

namespace vivodareze::tasks::shard {
namespace {

namespace sdb = ::vivodareze::sorveldb;

constexpr const char* kSecret = "restorer-test-secret";

// Gives the client the same kSecret that SetUp puts into the emulator's options, so both ends
// share one secret. The setter ignores its argument, which keeps the value fixed for the whole
// test.
class SecretOnly final : public sdb::ClientAuthProvider {
 public:
  std::string GetJWTSecret() const override { return kSecret; }
  std::string GetPassword() const override { return ""; }
  std::string GetUserName() const override { return ""; }
  void SetJWTSecret(std::string) override {}
};

// The key is "r1" and not "root", so the tests show that the root user is known by the document's
// "user" field and not by its key.
const std::string kRoot = R"({"_key":"r1","user":"root","authData":{"simple":{"hash":"h"}}})";
const std::string kAlice = R"({"_key":"a1","user":"alice","authData":{"simple":{"hash":"h"}}})";

// Starts a small cluster for each test, since the test framework builds a fresh fixture every
// time. Documents, analyzers and injected faults therefore cannot leak from one test into the
// next, and no test has to undo them.
class RestorerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emulator::EmulatorOptions options;
    options.agents = 1;
    options.coordinators = 1;
    options.dbservers = 1;
    options.jwt_secret = kSecret;
    auto started = emulator::Cluster::Start(options);
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    cluster_ = std::move(*started);
    sdb::ClientConfig config;
    config.Auth = std::make_shared<SecretOnly>();
    config.Endpoints = {cluster_->endpoints().coordinators.at(0)};
    auto client = sdb::InitSorvelDBClient(config);
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    client_ = *client;
    // Only "d1" has to be made here; the tests use "_system" without creating it. A further
    // database for a test can be added to this list.
    for (const char* db : {"d1"}) {
      ASSERT_LT(data().CreateDatabase(std::string(R"({"name":")") + db + "\"}").status, 300);
    }
  }

  // Direct access to the emulator's data, past the client and the writers under test. Tests use it
  // to prepare a state and to check the outcome independently.
  emulator::DataStore& data() { return cluster_->data(); }

  void MakeCollection(const std::string& db, const std::string& name) {
    auto r = data().CreateCollection(db, R"({"name":")" + name + "\"}", false);
    ASSERT_LT(r.status, 300) << r.body;
  }
  // Opens the collection through the real client, as GetRestorer's callers must. The checks are
  // EXPECT because ASSERT compiles only in functions that return void.
  std::shared_ptr<sdb::TargetCollection> Col(const std::string& db, const std::string& name) {
    auto d = client_->ClientV2()->Database(ctx_, db);
    EXPECT_TRUE(d.has_value()) << d.error().Text();
    auto c = (*d)->Collection(ctx_, name);
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return *c;
  }
  void Put(const std::string& db, const std::string& coll, const std::string& doc) {
    auto r = data().InsertDocuments("", db, coll, doc, emulator::WriteOptions{});
    ASSERT_LT(r.status, 300) << r.body;
  }
  // Any status but 200 counts as absent, so a read that fails for another reason also gives false.
  bool Has(const std::string& db, const std::string& coll, const std::string& key) {
    return data().ReadDocument("", db, coll, key, "", "").status == 200;
  }
  std::string Analyzer(const std::string& db, const std::string& name) {
    auto r = data().GetAnalyzer(db, name);
    // An empty result stands for an analyzer that could not be read, which lets tests compare with
    // "" to check that one is gone.
    return r.status == 200 ? r.body : "";
  }
  void FailPrefix(const std::string& prefix, int status) {
    emulator::Faults faults;
    faults.status_prefix = prefix;
    faults.prefix_status = status;
    // The position depends on the server counts chosen in SetUp; changing those can move the fault
    // to another server.
    ASSERT_TRUE(cluster_->SetFaults(cluster_->servers().at(1).id, faults).has_value());
  }

  Context ctx_ = Context::Background();
  // Members are destroyed in reverse order of declaration, so the fixture gives up client_ before
  // the cluster that it talks to.
  std::unique_ptr<emulator::Cluster> cluster_;
  std::shared_ptr<sdb::Client> client_;
};

TEST_F(RestorerTest, TheWriterIsChosenByDatabaseCollectionAndVersion) {
  MakeCollection("d1", "_users");
  // These names probe the prefix match. "_local_x_y" must lose only its prefix and keep the
  // underscore in "x_y", "_frombar" lacks the second underscore of "_from_", and "_to_gone" points
  // to a base collection that is never made.
  for (const char* name : {"edges", "x_y", "_from_edges", "_local_x_y", "_frombar", "_to_gone"}) {
    MakeCollection("d1", name);
  }
  struct Case {
    std::string db, collection, version;
    std::string want;  // "users", "analyzers", "default", "base:<name>" or "error:<text>"
  };
  const Case cases[] = {
      {"_system", "_users", "3.11.4", "users"},
      {"d1", "_users", "3.11.4", "default"},
      {"d1", "_analyzers", "3.6.9", "default"},
      {"d1", "_analyzers", "3.7.0", "analyzers"},
      // Minor versions are numbers: 10 is above 7.
      {"d1", "_analyzers", "3.10.0", "analyzers"},
      {"d1", "_analyzers", "", "error:version of the cluster is not known yet"},
      // The version matters only for analyzers.
      {"d1", "edges", "", "default"},
      {"d1", "_from_edges", "3.11.4", "base:edges"},
      {"d1", "_local_x_y", "3.11.4", "base:x_y"},
      {"d1", "_frombar", "3.11.4", "default"},
      {"d1", "_to_gone", "3.11.4", "error:Failed to open collection: gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.db + "/" + c.collection + " at " + c.version);
    auto col = Col(c.db, c.collection);
    auto r = GetRestorer(ctx_, *col, client_, c.version);
    if (c.want.starts_with("error:")) {
      ASSERT_FALSE(r.has_value());
      // The wanted text is searched for and not compared whole, because errors from below may be
      // wrapped into the message. The 6 skips "error:".
      EXPECT_NE(r.error().Text().find(c.want.substr(6)), std::string::npos) << r.error().Text();
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    sdb::Restorer* got = r->get();
    if (c.want == "users") {
      EXPECT_NE(dynamic_cast<UserRestorer*>(got), nullptr);
    } else if (c.want == "analyzers") {
      EXPECT_NE(dynamic_cast<AnalyzerRestorer*>(got), nullptr);
    } else if (c.want == "default") {
      EXPECT_NE(dynamic_cast<sdb::DefaultRestorer*>(got), nullptr);
    } else {
      auto* base = dynamic_cast<BaseCollectionRestorer*>(got);
      // The writer's type alone does not prove the right target, so the name of its base
      // collection is compared too; the 5 skips "base:".
      ASSERT_NE(base, nullptr);
      EXPECT_EQ(base->base().Name(), c.want.substr(5));
    }
  }
}

TEST_F(RestorerTest, RootUserExclusionComesFromTheContext) {
  auto users = Col("_system", "_users");
  // Both values are set explicitly, and the plain context after the loop covers the third case, in
  // which no value was ever stored and the result must be false.
  for (bool exclude : {false, true}) {
    auto r = GetRestorer(WithRootUserExcluded(ctx_, exclude), *users, client_, "3.11.4");
    ASSERT_TRUE(r.has_value());
    auto* u = dynamic_cast<UserRestorer*>(r->get());
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->excludeRootUser(), exclude);
  }
  auto plain = GetRestorer(ctx_, *users, client_, "3.11.4");
  EXPECT_FALSE(dynamic_cast<UserRestorer*>(plain->get())->excludeRootUser());
}

// Follows one users collection through a chain of changes, so each step starts from what the
// previous one left. The reload counter is compared with the last value saved in reloads, hence
// the +1 and +2 below.
TEST_F(RestorerTest, ExcludedRootUserIsNeitherWrittenNorRemovedAndEveryChangeReloads) {
  auto users = Col("_system", "_users");
  UserRestorer restorer(client_, true);

  // A bulk write of root and alice writes alice only, then reloads.
  int64_t reloads = cluster_->auth_reloads();
  ASSERT_TRUE(restorer.RestoreDocuments(ctx_, *users, {"r1", "a1"}, {kRoot, kAlice}).has_value());
  EXPECT_FALSE(Has("_system", "_users", "r1"));
  EXPECT_TRUE(Has("_system", "_users", "a1"));
  EXPECT_EQ(cluster_->auth_reloads(), reloads + 1);

  // A single root document is left out without a reload.
  ASSERT_TRUE(restorer.RestoreDocument(ctx_, *users, "r1", kRoot).has_value());
  EXPECT_FALSE(Has("_system", "_users", "r1"));
  EXPECT_EQ(cluster_->auth_reloads(), reloads + 1);

  // The target's own root user stays through removals.
  Put("_system", "_users", kRoot);
  // The counter is read again after the direct insert, so that only the removals that follow are
  // measured.
  reloads = cluster_->auth_reloads();
  // The key may come with the collection's name in front, and root must be recognised in that form
  // too. The reload is expected even though the batch held nothing but root.
  ASSERT_TRUE(restorer.RemoveDocuments(ctx_, *users, {"_users/r1"}).has_value());
  EXPECT_TRUE(Has("_system", "_users", "r1"));
  EXPECT_EQ(cluster_->auth_reloads(), reloads + 1);

  // One batch with a kept and a removed user causes a single reload, which brings the total since
  // the last reading to 2.
  ASSERT_TRUE(restorer.RemoveDocuments(ctx_, *users, {"r1", "a1"}).has_value());
  EXPECT_TRUE(Has("_system", "_users", "r1"));
  EXPECT_FALSE(Has("_system", "_users", "a1"));
  EXPECT_EQ(cluster_->auth_reloads(), reloads + 2);

  ASSERT_TRUE(restorer.RemoveDocument(ctx_, *users, "r1").has_value());
  EXPECT_TRUE(Has("_system", "_users", "r1"));

  // Replayed removals of users already gone succeed.
  EXPECT_TRUE(restorer.RemoveDocument(ctx_, *users, "_users/a1").has_value());
  EXPECT_TRUE(restorer.RemoveDocuments(ctx_, *users, {"a1", "r1"}).has_value());
  EXPECT_TRUE(Has("_system", "_users", "r1"));

  // Truncation empties the collection but for root, then reloads.
  Put("_system", "_users", kAlice);
  Put("_system", "_users", R"({"_key":"b1","user":"bob"})");
  reloads = cluster_->auth_reloads();
  // Two users are removed and root stays, yet the counter rises by only one: the reload follows
  // the whole truncation, not each user.
  ASSERT_TRUE(restorer.Truncate(ctx_, *users).has_value());
  EXPECT_TRUE(Has("_system", "_users", "r1"));
  EXPECT_FALSE(Has("_system", "_users", "a1"));
  EXPECT_FALSE(Has("_system", "_users", "b1"));
  EXPECT_EQ(cluster_->auth_reloads(), reloads + 1);
}

// The counterpart of the test above, with the same two documents: root is written and truncated
// like alice once the flag is false.
TEST_F(RestorerTest, WithoutExclusionRootIsAnotherUser) {
  auto users = Col("_system", "_users");
  UserRestorer restorer(client_, false);
  ASSERT_TRUE(restorer.RestoreDocuments(ctx_, *users, {"r1", "a1"}, {kRoot, kAlice}).has_value());
  EXPECT_TRUE(Has("_system", "_users", "r1"));
  ASSERT_TRUE(restorer.Truncate(ctx_, *users).has_value());
  EXPECT_FALSE(Has("_system", "_users", "r1"));
  EXPECT_FALSE(Has("_system", "_users", "a1"));
  // Not a user document at all: without the exclusion it is not looked into.
  EXPECT_TRUE(restorer.RestoreDocument(ctx_, *users, "x", R"({"_key":"x"})").has_value());
}

TEST_F(RestorerTest, UserWriteFailures) {
  auto users = Col("_system", "_users");
  UserRestorer restorer(client_, true);
  auto mismatch = restorer.RestoreDocuments(ctx_, *users, {"a1"}, {});
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().Text(), "expected docs length to be equal docIDs length. got 1 docIDs, 0 docs");

  // A document the root test cannot read stops the bulk write before any write.
  auto bad = restorer.RestoreDocuments(ctx_, *users, {"a1", "x"}, {kAlice, R"({"_key":"x","user":7})"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(Has("_system", "_users", "a1"));

  // A failed reload fails the operation, though the document is written.
  FailPrefix("/_admin/auth/reload", 500);
  auto reload = restorer.RestoreDocument(ctx_, *users, "a1", kAlice);
  EXPECT_FALSE(reload.has_value());
  EXPECT_TRUE(Has("_system", "_users", "a1"));
  auto removal = restorer.RemoveDocument(ctx_, *users, "a1");
  ASSERT_FALSE(removal.has_value());
  EXPECT_NE(removal.error().Text().find("ReloadAuthentication failed"), std::string::npos);
}

TEST_F(RestorerTest, AnalyzerRefusedWith400IsRemovedByItsStoredNameAndEnsuredAgain) {
  auto analyzers = Col("d1", "_analyzers");
  AnalyzerRestorer restorer(client_);
  // The target holds "words" under another definition, stored under key k1.
  ASSERT_EQ(data().CreateAnalyzer("d1", R"({"name":"words","type":"identity"})").status, 201);
  Put("d1", "_analyzers", R"({"_key":"k1","name":"words","type":"identity"})");

  const std::string wanted = R"({"name":"words","type":"delimiter","properties":{"delimiter":","}})";
  // Traced through the writer: the first attempt is refused, k1 yields "words", the identity
  // analyzer is removed, and the second attempt creates the delimiter one.
  ASSERT_TRUE(restorer.RestoreDocument(ctx_, *analyzers, "k1", wanted).has_value());
  EXPECT_NE(Analyzer("d1", "words").find("delimiter"), std::string::npos) << Analyzer("d1", "words");

  // The same definition again is found as it is.
  EXPECT_TRUE(restorer.RestoreDocuments(ctx_, *analyzers, {"k1"}, {wanted}).has_value());
  auto mismatch = restorer.RestoreDocuments(ctx_, *analyzers, {"k1"}, {});
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().Text(), "mismatching docIDs and docs count");

  // A removal finds the analyzer's name in the stored document.
  ASSERT_TRUE(restorer.RemoveDocuments(ctx_, *analyzers, {"k1"}).has_value());
  EXPECT_EQ(Analyzer("d1", "words"), "");
  // Removed again (analyzer gone, document still stored): done.
  EXPECT_TRUE(restorer.RemoveDocument(ctx_, *analyzers, "k1").has_value());
}

TEST_F(RestorerTest, AnalyzerTruncationRemovesTheDatabasesOwnAnalyzersOnly) {
  auto analyzers = Col("d1", "_analyzers");
  AnalyzerRestorer restorer(client_);
  ASSERT_EQ(data().CreateAnalyzer("d1", R"({"name":"a","type":"identity"})").status, 201);
  ASSERT_EQ(data().CreateAnalyzer("d1", R"({"name":"b","type":"identity"})").status, 201);
  ASSERT_TRUE(restorer.Truncate(ctx_, *analyzers).has_value());
  EXPECT_EQ(Analyzer("d1", "a"), "");
  EXPECT_EQ(Analyzer("d1", "b"), "");
  // The built-in analyzer is listed without the "d1::" prefix that "a" and "b" carry, so
  // truncation has to pass over it.
  EXPECT_NE(Analyzer("d1", "identity"), "");
}

TEST_F(RestorerTest, AnalyzerRemovalOfAKeyNotStoredLeavesTheAnalyzerInterfaceAlone) {
  auto analyzers = Col("d1", "_analyzers");
  AnalyzerRestorer restorer(client_);
  // With each analyzer request set to fail, success below proves that the missing document ended
  // the removal before any such request was made.
  FailPrefix("/_db/d1/_api/analyzer", 500);
  EXPECT_TRUE(restorer.RemoveDocument(ctx_, *analyzers, "nothing").has_value());
  // The fault is real: a stored key does reach the interface and fails.
  Put("d1", "_analyzers", R"({"_key":"k2","name":"words"})");
  auto failed = restorer.RemoveDocument(ctx_, *analyzers, "k2");
  ASSERT_FALSE(failed.has_value());
  // The prefix of the message shows which step failed: the document was read and its name found,
  // and the lookup of the analyzer then met the 500.
  EXPECT_NE(failed.error().Text().find("Analyzer failed"), std::string::npos) << failed.error().Text();
}

TEST_F(RestorerTest, HiddenGraphCollectionsWriteIntoTheirBaseCollection) {
  MakeCollection("d1", "edges");
  MakeCollection("d1", "_from_edges");
  auto hidden = Col("d1", "_from_edges");
  // The writer is obtained through GetRestorer, so the test covers the choice by name together
  // with the redirected writes.
  auto r = GetRestorer(ctx_, *hidden, client_, "3.11.4");
  ASSERT_TRUE(r.has_value());
  auto& restorer = **r;
  ASSERT_TRUE(restorer.RestoreDocuments(ctx_, *hidden, {"e1", "e2"},
                                        {R"({"_key":"e1","_from":"v/1","_to":"v/2"})",
                                         R"({"_key":"e2","_from":"v/2","_to":"v/3"})"})
                  .has_value());
  ASSERT_TRUE(restorer.RestoreDocument(ctx_, *hidden, "e3", R"({"_key":"e3","_from":"v/3","_to":"v/1"})").has_value());
  EXPECT_TRUE(Has("d1", "edges", "e1"));
  EXPECT_TRUE(Has("d1", "edges", "e3"));
  // The hidden collection exists and is passed to each call, so its staying empty shows that the
  // argument is not written to.
  EXPECT_FALSE(Has("d1", "_from_edges", "e1"));
  ASSERT_TRUE(restorer.RemoveDocument(ctx_, *hidden, "e1").has_value());
  // "missing" was never stored, and its presence must neither fail the batch nor keep e2 from
  // being removed.
  ASSERT_TRUE(restorer.RemoveDocuments(ctx_, *hidden, {"e2", "missing"}).has_value());
  EXPECT_FALSE(Has("d1", "edges", "e1"));
  EXPECT_FALSE(Has("d1", "edges", "e2"));
  // By now e3 is the only one of the three edges left, so its absence afterwards comes from the
  // truncation and not from an earlier removal.
  ASSERT_TRUE(restorer.Truncate(ctx_, *hidden).has_value());
  EXPECT_FALSE(Has("d1", "edges", "e3"));
}

}  // namespace
}  // namespace vivodareze::tasks::shard
