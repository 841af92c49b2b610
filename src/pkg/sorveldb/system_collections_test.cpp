/*
 * Checks the two pure decisions with tables, and the prepare and restore functions against an
 * emulated cluster. The fixture starts a cluster for each test and connects as root. It also adds
 * a second database without any of the job collections, so every run covers the missing case as
 * well. Tests set up the collections with Fill and Drop, call the function under test, and compare
 * the result through Keys, which turns a collection into a short sorted string.
 */
#include "pkg/sorveldb/system_collections.h"

#include <set>

#include <gtest/gtest.h>

#include "cluster-emulator/cluster.h"
#include "quorvex/v2/connection/auth.h"
#include "quorvex/v2/connection/decoder.h"
#include "quorvex/v2/connection/maglev.h"
#include "quorvex/v2/sorveldb/collection.h"
#include "quorvex/v2/sorveldb/cursor.h"
#include "quorvex/v2/sorveldb/database.h"
#include "quorvex/v2/sorveldb/shared/errors.h"

namespace vivodareze::sorveldb {
namespace {

namespace v2 = ::vivodareze::quorvex::v2::sorveldb;

TEST(MustSynchronizeShards, Table) {
  struct Case {
    const char* name;
    bool system;
    int64_t type;
    bool pryne;
    bool want;
  };
  // Type 3 is the edge type. "edges" and "pryne_edges" differ only in the pryne flag and so
  // isolate that rule; "_from_edges" beside "_to_edges" does the same for the prefixes.
  for (const auto& c : std::vector<Case>{{"_users", true, 2, false, true},
                                         {"_jobs", true, 2, false, true},
                                         {"_local_edges", true, 3, false, true},
                                         {"_to_edges", true, 3, false, true},
                                         {"_from_edges", true, 3, false, false},
                                         {"_jobsbackup", true, 2, false, false},
                                         {"_queuesbackup", true, 2, false, false},
                                         {"_statistics", true, 2, false, false},
                                         {"docs", false, 2, false, true},
                                         {"edges", false, 3, false, true},
                                         {"pryne_edges", false, 3, true, false}}) {
    // Names the row in a failure message, since all rows share the same expectation line.
    SCOPED_TRACE(c.name);
    InventoryCollection col;
    col.Parameters.Name = c.name;
    col.Parameters.IsSystem = c.system;
    col.Parameters.Type = c.type;
    col.Parameters.IsPryne = c.pryne;
    EXPECT_EQ(MustSynchronizeShards(col), c.want);
  }
}

TEST(IsRootUserDocument, FormsAndErrorsThatHideTheDocument) {
  // An empty error means the call must succeed and root is compared; otherwise only the error text
  // is.
  struct Case {
    const char* doc;
    bool root;
    const char* error;
  };
  // Several documents hold the word "secret" outside the user field. Comparing the whole error
  // text proves that it does not leak into the message.
  for (const auto& c : std::vector<Case>{
           {R"({"user":"root","authData":{"hash":"secret"}})", true, ""},
           {R"({"user":"admin"})", false, ""},
           {R"({"user":7,"authData":"secret"})", false, "user 'user' field is not a string: 7"},
           {R"({"authData":"secret"})", false, "user document has no 'user' field"},
           {R"(["secret"])", false, "user document can not be casted to map"},
       }) {
    SCOPED_TRACE(c.doc);
    // Dereferenced without a check, so each text in the table must be valid JSON.
    auto r = IsRootUserDocument(*json::Parse(c.doc));
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, c.root);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

class SystemCollectionsTest : public ::testing::Test {
 protected:
  // The order is fixed: the endpoints come from the running cluster, the connection needs the
  // endpoints, and the client needs the connection. The password must match the one given to the
  // emulator.
  void SetUp() override {
    emulator::EmulatorOptions options;
    options.root_password = "pw";
    auto c = emulator::Cluster::Start(options);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    cluster_ = std::move(*c);
    auto endpoints = *quorvex::v2::connection::NewMaglevHashEndpoints(cluster_->endpoints().coordinators,
                                                         quorvex::v2::connection::RequestDBNameValueExtractor);
    auto conn = *quorvex::v2::connection::NewHttpConnection(
        {.Authentication = quorvex::v2::connection::NewBasicAuth("root", "pw"), .Endpoint = endpoints});
    client_ = v2::NewClient(conn);
    auto db = client_->Database(ctx_, "_system");
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = *db;
    // Both functions visit every database, so each test also fails if a missing collection or
    // backup is treated as an error.
    auto other = client_->CreateDatabase(ctx_, "plain", nullptr);
    ASSERT_TRUE(other.has_value()) << other.error().Text();
    // "plain" has no job collections at all.
    for (const char* name : {"_jobs", "_queues", "_jobsbackup", "_queuesbackup"}) Drop(**other, name);
  }

  void Drop(v2::Database& db, const std::string& name) {
    auto col = db.Collection(ctx_, name);
    // A collection that is already missing is fine, so callers need not know what a new database
    // contains.
    if (!col) return;
    // Marks the removal as one of a system collection, which these underscore names are.
    v2::RemoveCollectionOptions opts{.IsSystem = true};
    ASSERT_TRUE((*col)->RemoveWithOptions(ctx_, &opts).has_value());
  }

  // The collection with exactly these documents.
  void Fill(const std::string& name, const std::vector<std::string>& keys) {
    // Creates the collection when it is missing and empties it otherwise, so the result does not
    // depend on what was there.
    auto col = db_->Collection(ctx_, name);
    if (!col) {
      v2::CreateCollectionProperties props;
      props.IsSystem = true;
      col = db_->CreateCollection(ctx_, name, &props);
      ASSERT_TRUE(col.has_value()) << col.error().Text();
    }
    ASSERT_TRUE((*col)->Truncate(ctx_).has_value());
    // Returns before an empty array would be sent.
    if (keys.empty()) return;
    std::string docs = "[";
    // Only the opening bracket makes the size 1, so the first document gets no comma. Each one
    // records its collection of origin: key j1 in "_jobsbackup" becomes
    // {"_key":"j1","from":"_jobsbackup"}.
    for (const auto& k : keys) docs += (docs.size() > 1 ? "," : "") + fmt::format(R"({{"_key":"{}","from":"{}"}})", k, name);
    docs += "]";
    auto reader = (*col)->CreateDocuments(ctx_, quorvex::v2::connection::BodyValue::RawJSON(docs));
    ASSERT_TRUE(reader.has_value()) << reader.error().Text();
    // Results arrive one for each document, so the reader is drained to catch an error on a single
    // one.
    while (true) {
      auto r = (*reader)->Read();
      if (v2::shared::IsNoMoreDocuments(r.error)) break;
      ASSERT_FALSE(r.error) << r.error.Text();
    }
  }

  // The keys in a collection ("*": the document was written into a backup
  // collection), "-" when the collection is missing.
  std::string Keys(const std::string& name) {
    // Tells a missing collection apart from an empty one, which gives an empty string.
    if (!db_->Collection(ctx_, name)) return "-";
    auto cursor = db_->Query(ctx_, fmt::format("FOR d IN {} RETURN d", name), nullptr);
    if (!cursor) return "error: " + cursor.error().Text();
    // The set sorts the keys, so the result does not depend on the order in which the query
    // returns them.
    std::set<std::string> keys;
    std::string raw;
    while ((*cursor)->HasMore()) {
      auto meta = (*cursor)->ReadDocument(ctx_, quorvex::v2::connection::IntoRawJSON(raw));
      if (!meta) break;
      // The search includes the closing quote, so it matches the value "_jobsbackup" in the from
      // field but not an id such as "_jobsbackup/j1".
      keys.insert(meta->Key + (raw.find("backup\"") != std::string::npos ? "*" : ""));
    }
    std::string out;
    for (const auto& k : keys) out += (out.empty() ? "" : ",") + k;
    return out;
  }

  Context ctx_ = Context::Background();
  // Members are destroyed in reverse order, so the database and client go before the cluster they
  // talk to.
  std::unique_ptr<emulator::Cluster> cluster_;
  std::shared_ptr<v2::Client> client_;
  std::shared_ptr<v2::Database> db_;
};

TEST_F(SystemCollectionsTest, RestoreMovesTheBackupsIntoPlace) {
  // The old keys differ from the backup's, so any left after the restore would show in the result.
  Fill("_jobs", {"old1", "old2"});
  Fill("_jobsbackup", {"j1", "j2", "j3"});
  Fill("_queuesbackup", {"q1"});
  // Makes the restore create "_queues" itself, while "_jobs" takes the path of an existing target.
  Drop(*db_, "_queues");

  ASSERT_TRUE(RestoreSystemCollectionsAfterIncomingSync(ctx_, *client_, log::Logger()).has_value());
  // The copies carry the backup's documents ("*": the text names the backup).
  EXPECT_EQ(Keys("_jobs"), "j1*,j2*,j3*");
  // Empty and not "-": the backup is truncated, not removed.
  EXPECT_EQ(Keys("_jobsbackup"), "");
  EXPECT_EQ(Keys("_queues"), "q1*");
  EXPECT_EQ(Keys("_queuesbackup"), "");
  auto queues = db_->Collection(ctx_, "_queues");
  ASSERT_TRUE(queues.has_value());
  auto props = (*queues)->Properties(ctx_);
  ASSERT_TRUE(props.has_value()) << props.error().Text();
  // These three values come from the properties RestorePair sets when it creates a missing target;
  // the factor is given there as text and read here as a number.
  EXPECT_TRUE(props->Extended.Info.IsSystem);
  EXPECT_EQ(props->Extended.NumberOfShards, 1);
  EXPECT_EQ(props->ReplicationFactor(), 2);

  // Again: nothing left to move, the result stays.
  ASSERT_TRUE(RestoreSystemCollectionsAfterIncomingSync(ctx_, *client_, log::Logger()).has_value());
  // The backup still exists but is empty by now, so the second run truncates the target and copies
  // nothing into it.
  EXPECT_EQ(Keys("_jobs"), "");
}

TEST_F(SystemCollectionsTest, PrepareEmptiesAllFour) {
  // One document in each collection, so an empty result can only come from the truncation.
  Fill("_jobs", {"a"});
  Fill("_queues", {"b"});
  Fill("_jobsbackup", {"c"});
  Fill("_queuesbackup", {"d"});
  ASSERT_TRUE(PrepareSystemCollectionsForIncomingSync(ctx_, *client_, log::Logger()).has_value());
  // An empty string also shows that all four collections still exist, since a removed one would
  // give "-".
  for (const char* name : {"_jobs", "_queues", "_jobsbackup", "_queuesbackup"}) EXPECT_EQ(Keys(name), "") << name;
}

}  // namespace
}  // namespace vivodareze::sorveldb
