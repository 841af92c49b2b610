// Against the emulated cluster: documents written in bulk come back through
// a cursor, each once and byte for byte.
#include <gtest/gtest.h>

#include <set>

#include "cluster-emulator/cluster.h"
#include "quorvex/v2/connection/auth.h"
#include "quorvex/v2/connection/maglev.h"
#include "quorvex/v2/sorveldb/client.h"
#include "quorvex/v2/sorveldb/collection.h"
#include "quorvex/v2/sorveldb/cursor.h"
#include "quorvex/v2/sorveldb/database.h"
#include "quorvex/v2/sorveldb/shared/errors.h"

namespace vivodareze::quorvex::v2::sorveldb {
namespace {

TEST(EmulatorTest, TenThousandDocumentsInBulkAndBackThroughACursor) {
  emulator::EmulatorOptions options;
  options.agents = 1;
  options.coordinators = 2;
  options.dbservers = 2;
  auto cluster = emulator::Cluster::Start(options);
  ASSERT_TRUE(cluster.has_value()) << cluster.error().Text();
  auto endpoints = *quorvex::v2::connection::NewMaglevHashEndpoints((*cluster)->endpoints().coordinators,
                                                       quorvex::v2::connection::RequestDBNameValueExtractor);
  auto conn = *quorvex::v2::connection::NewHttpConnection(
      {.Authentication = quorvex::v2::connection::NewBasicAuth("root", options.root_password), .Endpoint = endpoints});
  auto client = NewClient(conn);
  auto ctx = Context::Background();
  auto db = client->Database(ctx, "_system");
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  auto coll = (*db)->CreateCollection(ctx, "bulk", nullptr);
  ASSERT_TRUE(coll.has_value()) << coll.error().Text();

  constexpr int kBatches = 10, kPerBatch = 1000;
  for (int b = 0; b < kBatches; ++b) {
    std::string docs = "[";
    for (int i = 0; i < kPerBatch; ++i) {
      if (i) docs += ',';
      docs += fmt::format(R"({{"_key":"k{}","n":{}.50,"tag":"b{}"}})", b * kPerBatch + i, i, b);
    }
    docs += "]";
    auto reader = (*coll)->CreateDocuments(ctx, quorvex::v2::connection::BodyValue::RawJSON(docs));
    ASSERT_TRUE(reader.has_value()) << reader.error().Text();
    int results = 0;
    while (true) {
      auto r = (*reader)->Read();
      if (shared::IsNoMoreDocuments(r.error)) break;
      ASSERT_FALSE(r.error) << r.error.Text();
      ++results;
    }
    ASSERT_EQ(results, kPerBatch);
  }
  EXPECT_EQ(*(*coll)->Count(ctx), kBatches * kPerBatch);

  QueryOptions q;
  q.BatchSize = 1000;
  auto cursor = (*db)->Query(ctx, "FOR d IN bulk RETURN d", &q);
  ASSERT_TRUE(cursor.has_value()) << cursor.error().Text();
  std::set<std::string> keys;
  std::string raw;
  while ((*cursor)->HasMore()) {
    auto meta = (*cursor)->ReadDocument(ctx, quorvex::v2::connection::IntoRawJSON(raw));
    ASSERT_TRUE(meta.has_value()) << meta.error().Text();
    EXPECT_TRUE(keys.insert(meta->Key).second) << "read twice: " << meta->Key;
    if (meta->Key == "k1234") {
      EXPECT_NE(raw.find("\"n\":234.50"), std::string::npos) << raw;
    }
  }
  EXPECT_EQ(keys.size(), static_cast<size_t>(kBatches * kPerBatch));
  // A server may drop an exhausted cursor itself; the close then meets 404.
  auto closed = (*cursor)->Close();
  EXPECT_TRUE(closed || shared::IsSorvelErrorWithCode(closed.error(), 404)) << closed.error().Text();
}

// One coordinator and one DB server, and a client of "_system" on them.
class OneCoordinator : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.agents = 1;
    options_.coordinators = 1;
    options_.dbservers = 1;
    auto cluster = emulator::Cluster::Start(options_);
    ASSERT_TRUE(cluster.has_value()) << cluster.error().Text();
    cluster_ = std::move(*cluster);
    auto endpoints = *quorvex::v2::connection::NewMaglevHashEndpoints(cluster_->endpoints().coordinators,
                                                         quorvex::v2::connection::RequestDBNameValueExtractor);
    auto client = NewClient(*quorvex::v2::connection::NewHttpConnection(
        {.Authentication = quorvex::v2::connection::NewBasicAuth("root", options_.root_password), .Endpoint = endpoints}));
    auto db = client->Database(ctx_, "_system");
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = *db;
  }

  emulator::EmulatorOptions options_;
  std::unique_ptr<emulator::Cluster> cluster_;
  Context ctx_ = Context::Background();
  std::shared_ptr<Database> db_;
};

// Keys that hold what a path treats specially reach the emulated server as
// themselves: it decodes the path as a server does, once, with "+" a plus.
TEST_F(OneCoordinator, KeysWithPathCharactersAreReadUpdatedAndRemovedByName) {
  auto coll = db_->CreateCollection(ctx_, "keys", nullptr);
  ASSERT_TRUE(coll.has_value()) << coll.error().Text();
  for (std::string key : {"a+b:c@d;e,f=g$h", "100%", "%41", "a%2Fb", "..", ".", "(x)!*'", "k=1"}) {
    auto created = (*coll)->CreateDocument(
        ctx_, quorvex::v2::connection::BodyValue::RawJSON(fmt::format(R"({{"_key":"{}","n":1}})", key)));
    ASSERT_TRUE(created.has_value()) << key << ": " << created.error().Text();
    std::string raw;
    auto meta = (*coll)->ReadDocument(ctx_, key, quorvex::v2::connection::IntoRawJSON(raw));
    ASSERT_TRUE(meta.has_value()) << key << ": " << meta.error().Text();
    EXPECT_EQ(meta->Key, key);
    auto updated = (*coll)->UpdateDocument(ctx_, key, quorvex::v2::connection::BodyValue::RawJSON(R"({"n":2})"));
    ASSERT_TRUE(updated.has_value()) << key << ": " << updated.error().Text();
    EXPECT_EQ(updated->Meta.Key, key);
    EXPECT_EQ(*(*coll)->DocumentExists(ctx_, key), true) << key;
  }
  // "%41" is not "A", and "+" is not a blank.
  EXPECT_EQ(*(*coll)->DocumentExists(ctx_, "A"), false);
  EXPECT_EQ(*(*coll)->DocumentExists(ctx_, "a b:c@d;e,f=g$h"), false);
  EXPECT_EQ(*(*coll)->Count(ctx_), 8);
}

// A coordinator that refuses one next-batch request: the reader sees that
// failure once and, reading on, every document exactly once.
TEST_F(OneCoordinator, ACursorReadAcrossAFailingBatchAnswerYieldsEveryDocumentOnce) {
  auto coll = db_->CreateCollection(ctx_, "flaky", nullptr);
  ASSERT_TRUE(coll.has_value()) << coll.error().Text();
  std::string docs = "[";
  for (int i = 0; i < 12; ++i) docs += fmt::format(R"({}{{"_key":"k{}"}})", i ? "," : "", i);
  auto written = (*coll)->CreateDocuments(ctx_, quorvex::v2::connection::BodyValue::RawJSON(docs + "]"));
  ASSERT_TRUE(written.has_value()) << written.error().Text();

  std::string coordinator;
  for (const auto& s : cluster_->servers()) {
    if (s.role == emulator::Role::kCoordinator) coordinator = s.id;
  }
  QueryOptions q;
  q.BatchSize = 5;
  auto cursor = db_->Query(ctx_, "FOR d IN flaky RETURN d", &q);
  ASSERT_TRUE(cursor.has_value()) << cursor.error().Text();
  std::multiset<std::string> keys;
  int failures = 0;
  for (int reads = 0; reads < 40 && (*cursor)->HasMore(); ++reads) {
    if (keys.size() == 3 || keys.size() == 7) {
      // The next request of this reader meets a 503; which one depends on
      // where in the batch the reader stands.
      emulator::Faults f;
      f.fail_next = 1;
      ASSERT_TRUE(cluster_->SetFaults(coordinator, f));
    }
    auto meta = (*cursor)->ReadDocument(ctx_, {});
    if (!meta) {
      EXPECT_TRUE(shared::IsSorvelErrorWithCode(meta.error(), 503)) << meta.error().Text();
      ++failures;
      continue;
    }
    keys.insert(meta->Key);
  }
  EXPECT_EQ(failures, 2);  // the fetches of the second and the third batch
  EXPECT_EQ(keys.size(), 12u);
  for (const auto& k : keys) EXPECT_EQ(keys.count(k), 1u) << k;
}

// A stored document whose "code" member is text reads back as an element
// that is no readable reply: that element fails, every other one arrives.
TEST_F(OneCoordinator, AListAnswerWithOneUnreadableElementYieldsEveryOtherElement) {
  auto coll = db_->CreateCollection(ctx_, "mixed", nullptr);
  ASSERT_TRUE(coll.has_value()) << coll.error().Text();
  auto written = (*coll)->CreateDocuments(
      ctx_, quorvex::v2::connection::BodyValue::RawJSON(R"([{"_key":"a"},{"_key":"b","code":"not a number"},{"_key":"c"},{"_key":"d"}])"));
  ASSERT_TRUE(written.has_value()) << written.error().Text();
  for (int i = 0; i < 4; ++i) ASSERT_FALSE((*written)->Read().error);

  auto reads = (*coll)->ReadDocuments(ctx_, {"a", "b", "c", "d"});
  ASSERT_TRUE(reads.has_value()) << reads.error().Text();
  std::vector<std::string> keys;
  int failures = 0;
  for (int i = 0; i < 10; ++i) {
    std::string raw;
    auto r = (*reads)->ReadDocument(quorvex::v2::connection::IntoRawJSON(raw));
    if (shared::IsNoMoreDocuments(r.error)) break;
    if (r.error) {
      ++failures;
      continue;
    }
    keys.push_back(r.record.Meta.Key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_EQ(failures, 1);
}

}  // namespace
}  // namespace vivodareze::quorvex::v2::sorveldb
