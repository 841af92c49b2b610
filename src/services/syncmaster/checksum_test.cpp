/*
 * Checks collection and index checksums at two levels. The first fixture fills collections of the
 * same name in separate databases of an emulated cluster and calls checksumService on them
 * directly, so two sums can be compared under a chosen list of adjusters. The second fixture asks
 * a running leader for a shard checksum while a fake HTTP peer plays the source's masters. Tests
 * that expect equal sums also hold a pair that must differ, since a checksum that ignored the
 * content would pass the equal pair alone.
 */
#include "services/syncmaster/checksum.h"

#include <gtest/gtest.h>

#include <future>

#include "client/status_error.h"
#include "platform/runtime/loop_gauge.h"
#include "quorvex/v2/sorveldb/client.h"
#include "quorvex/v2/sorveldb/collection.h"
#include "quorvex/v2/connection/decoder.h"
#include "quorvex/v2/sorveldb/database.h"
#include "quorvex/v2/sorveldb/index.h"
#include "services/syncmaster/testing/fake_worker.h"
#include "services/syncmaster/testing/harness.h"

namespace vivodareze::services::syncmaster {
namespace {

namespace v2 = ::vivodareze::quorvex::v2::sorveldb;

// Twenty hex digits, the same length that Sum demands of a checksum, so results can be compared
// with it as whole strings.
constexpr const char* kEmptySHA256Prefix = "e3b0c44298fc1c149afb";

// Collections on the emulated cluster, filled through the database client,
// so that equal documents still differ in their "_rev".
class ChecksumTest : public ::testing::Test {
 protected:
  // The collection in a database of its own ("dcA", "dcB", ...), so that
  // equal documents also have equal "_id"s.
  void Fill(const std::string& database, const std::string& collection, const std::vector<std::string>& documents) {
    // A database that cannot be opened is created, so one test can fill several databases and can
    // also use "_system". The collection must be new, though: filling the same name twice in one
    // database fails the assertion on CreateCollection. A failed ASSERT here leaves only Fill, not
    // the calling test.
    auto db = cluster_->Client()->ClientV2()->Database(harness_.ctx(), database);
    if (!db) db = cluster_->Client()->ClientV2()->CreateDatabase(harness_.ctx(), database, nullptr);
    ASSERT_TRUE(db) << db.error().Text();
    v2::CreateCollectionProperties props;
    // Two shards mean the documents may be stored apart. Equal sums then depend on the checksum
    // query sorting by "_key", not on the order of insertion or storage.
    props.NumberOfShards = 2;
    ASSERT_TRUE((*db)->CreateCollection(harness_.ctx(), collection, &props));
    auto col = (*db)->Collection(harness_.ctx(), collection);
    ASSERT_TRUE(col);
    for (const auto& d : documents) {
      auto created = (*col)->CreateDocument(harness_.ctx(), quorvex::v2::connection::BodyValue::RawJSON(d));
      ASSERT_TRUE(created) << created.error().Text();
    }
  }

  // Runs one checksum with the given adjusters in a fresh service. A failed call is recorded as a
  // test failure and gives back an empty string. Two failing calls would therefore compare equal
  // in the caller's EXPECT_EQ, but the test still fails through the expectations in here.
  std::string Sum(const std::string& database, const std::string& collection,
                  const std::vector<adjustDocumentFunc>& adjusters) {
    checksumService service(cluster_->Client(), cluster_.get(), false);
    auto sum = service.CalculateCollectionChecksum(harness_.ctx(), database, collection, adjusters);
    EXPECT_TRUE(sum) << sum.error().Text();
    EXPECT_EQ(sum ? sum->size() : 0u, 20u);
    return sum.value_or("");
  }

  // Members are built in this order and destroyed in reverse. The harness comes first because
  // cluster_ is made from it, and logs_ comes before cluster_ because the cluster is handed a
  // reference to the log service.
  testing::MasterHarness harness_;
  std::shared_ptr<logging::Service> logs_ = testing::NewCapturedLogService(std::make_shared<testing::LogCapture>());
  std::shared_ptr<cluster::Cluster> cluster_ = harness_.NewLocalCluster(*logs_);
};

// Both databases hold the same "bob", written with another attribute order and inserted in another
// position, and a "root" whose hash is "x" on one side and "y" on the other. Equal sums thus show
// that neither the order of insertion nor that of attributes counts.
TEST_F(ChecksumTest, UserCollectionsDifferingOnlyInRevisionsOrTheExcludedRootUserHashEqual) {
  Fill("dcA", "users", {R"({"_key":"bob","user":"bob","authData":{"simple":{"hash":"1"}},"extra":{"b":1,"a":2}})",
                  R"({"_key":"root","user":"root","authData":{"simple":{"hash":"x"}}})"});
  Fill("dcB", "users", {R"({"_key":"root","user":"root","authData":{"simple":{"hash":"y"}}})",
                  R"({"extra":{"a":2,"b":1},"authData":{"simple":{"hash":"1"}},"user":"bob","_key":"bob"})"});
  // checkUserDocument(true) leaves the root user out of the sum and checkUserDocument(false) keeps
  // it in. Nothing else differs between the two lists, so the following pair of expectations
  // isolates the effect of that flag.
  const std::vector<adjustDocumentFunc> excluded{checkUserDocument(true), removeRevision};
  const std::vector<adjustDocumentFunc> included{checkUserDocument(false), removeRevision};
  EXPECT_EQ(Sum("dcA", "users", excluded), Sum("dcB", "users", excluded));
  EXPECT_NE(Sum("dcA", "users", included), Sum("dcB", "users", included)) << "the root users differ";
  // Root is excluded here as well, so only "_rev" is left to tell the sides apart. This proves
  // that removeRevision is what makes the first pair equal.
  EXPECT_NE(Sum("dcA", "users", {checkUserDocument(true)}), Sum("dcB", "users", {checkUserDocument(true)}))
      << "the revisions differ";

  // A user document without a "user" attribute must fail the whole checksum. Skipping it silently
  // would give a sum that hides a broken document.
  Fill("dcC", "users", {R"({"_key":"x","name":"no user attribute"})"});
  checksumService service(cluster_->Client(), cluster_.get(), true);
  auto broken = service.CalculateCollectionChecksum(harness_.ctx(), "dcC", "users", excluded);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Text().starts_with("Get checksum data failed: IsRootUserDocument failed"))
      << broken.error().Text();
}

// "text_en" differs in "_rev", in "revision" (3 against 9) and in the order of its features.
// "mixed" has a number among its strings: Sum would report a failure if sortFeatures refused such
// an array. It is the same on both sides, so the test does not settle how such an array is
// ordered.
TEST_F(ChecksumTest, AnalyzerCollectionsDifferingInRevisionsOrFeatureOrderHashEqual) {
  Fill("dcA", "analyzers", {R"({"_key":"text_en","revision":3,"features":["frequency","norm","position"],"type":"text"})",
                      R"({"_key":"mixed","features":["b",1,"a"]})"});
  Fill("dcB", "analyzers", {R"({"_key":"text_en","revision":9,"features":["position","frequency","norm"],"type":"text"})",
                      R"({"_key":"mixed","features":["b",1,"a"]})"});
  // One adjuster for each difference: "_rev", the analyzer's own "revision", and the order of
  // "features".
  const std::vector<adjustDocumentFunc> analyzers{removeRevision, removeAnalyzerRevision, sortFeatures};
  EXPECT_EQ(Sum("dcA", "analyzers", analyzers), Sum("dcB", "analyzers", analyzers));
  // Without sortFeatures the same documents must hash differently, so the order of features does
  // reach the hash when nothing evens it out.
  EXPECT_NE(Sum("dcA", "analyzers", {removeRevision, removeAnalyzerRevision}),
            Sum("dcB", "analyzers", {removeRevision, removeAnalyzerRevision}))
      << "the feature order differs";
}

TEST_F(ChecksumTest, AnEmptyCollectionHashesTheEmptyTextAndTheNameIsABindParameter) {
  Fill("_system", "empty", {});
  // With no documents there is no text to hash, so the result is a fixed value and not an error or
  // an empty string.
  EXPECT_EQ(Sum("_system", "empty", {removeRevision}), kEmptySHA256Prefix);
  EXPECT_EQ(ShortSHA256(""), kEmptySHA256Prefix);

  // A name that would change the query if pasted into it only names a
  // collection that does not exist.
  checksumService service(cluster_->Client(), cluster_.get(), false);
  // Pasted into the text, this name would give "for d in empty return 1 //" with the rest of the
  // query commented out, which would run on the collection filled above. The expected error still
  // shows "@@col", which proves that the name travelled apart from the query.
  auto injected =
      service.CalculateCollectionChecksum(harness_.ctx(), "_system", "empty return 1 //", {removeRevision});
  ASSERT_FALSE(injected);
  EXPECT_TRUE(injected.error().Text().starts_with("Query failed: for d in @@col sort d._key return d"))
      << injected.error().Text();
}

TEST_F(ChecksumTest, TheIndexChecksumIsStableAndFailuresNameTheirStep) {
  Fill("_system", "indexed", {});
  checksumService service(cluster_->Client(), cluster_.get(), false);
  // The collection has no documents and gets no index from the test, and still yields a checksum
  // of the usual length.
  auto first = service.GetChecksumIndexSynchronization(harness_.ctx(), "_system", "indexed");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->size(), 20u);
  // The second call sees an unchanged collection, so nothing that varies from call to call may
  // enter the hash.
  EXPECT_EQ(*first, *service.GetChecksumIndexSynchronization(harness_.ctx(), "_system", "indexed"));
  auto missing = service.GetChecksumIndexSynchronization(harness_.ctx(), "_system", "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("failed to get collection")) << missing.error().Text();
}

// A target keeps the source's "_jobs" as "_jobsbackup"; with the same indexes
// both must hash alike, though the backup's index IDs name the backup.
TEST_F(ChecksumTest, ATargetsJobsBackupHashesLikeTheSourcesJobsWithTheSameIndexes) {
  auto db = [&](const std::string& name) {
    auto d = cluster_->Client()->ClientV2()->CreateDatabase(harness_.ctx(), name, nullptr);
    EXPECT_TRUE(d) << d.error().Text();
    return std::move(*d);
  };
  // The name serves both as the index name and as its only field, so calling this with one name on
  // two collections gives indexes that agree in both. The ASSERTs leave only the lambda, not the
  // test.
  auto index = [&](v2::Database& d, const std::string& collection, const std::string& name) {
    auto col = d.Collection(harness_.ctx(), collection);
    ASSERT_TRUE(col) << col.error().Text();
    v2::CreatePersistentIndexOptions options;
    options.Name = name;
    ASSERT_FALSE((*col)->EnsurePersistentIndex(harness_.ctx(), std::vector<std::string>{name}, &options).error);
  };
  auto source = db("source");
  auto target = db("target");
  v2::CreateCollectionProperties props;
  props.NumberOfShards = 1;
  ASSERT_TRUE(target->CreateCollection(harness_.ctx(), "_jobsbackup", &props));
  // The test creates "_jobsbackup" itself but not "_jobs", which must already be there in a newly
  // created database. The lambda's first assertion fails if it is not.
  index(*source, "_jobs", "byStatus");
  index(*target, "_jobsbackup", "byStatus");
  auto backupIndexes = (*target->Collection(harness_.ctx(), "_jobsbackup"))->Indexes(harness_.ctx());
  ASSERT_TRUE(backupIndexes);
  ASSERT_FALSE(backupIndexes->empty());
  // Checks the premise of the test: the backup's index ID really begins with the backup's name. If
  // it did not, the equal sums below would say nothing about the mapping of IDs.
  ASSERT_TRUE(backupIndexes->front().Shared.ID.starts_with("_jobsbackup/")) << backupIndexes->front().Shared.ID;

  checksumService service(cluster_->Client(), cluster_.get(), false);
  auto sum = [&](const std::string& database, const std::string& collection) {
    auto s = service.GetChecksumIndexSynchronization(harness_.ctx(), database, collection);
    EXPECT_TRUE(s) << s.error().Text();
    return s.value_or("");
  };
  EXPECT_EQ(sum("source", "_jobs"), sum("target", "_jobsbackup"));

  // Only the ID's collection part is mapped: another index still counts.
  index(*target, "_jobsbackup", "byQueue");
  EXPECT_NE(sum("source", "_jobs"), sum("target", "_jobsbackup"));
}

}  // namespace
}  // namespace vivodareze::services::syncmaster

namespace vivodareze::services::syncmaster {
namespace {

// The master's checksum operations on a running leader with recording
// services; the source's masters are a fake HTTP peer.
class MasterChecksumTest : public ::testing::Test {
 protected:
  // The peer is started before the leader so that its endpoint is known when a test calls
  // SetIncoming. The collection is created only once the leader runs. A failed ASSERT in SetUp
  // keeps the test body from running.
  void SetUp() override {
    auto peer = testing::FakeWorker::Start();
    ASSERT_TRUE(peer) << peer.error().Text();
    source_ = std::move(*peer);
    // The path names "_jobs", so a leader that asked the source for "_jobsbackup" would not get
    // this answer.
    source_->Answer("GET", "/_api/sync/database/_system/collection/_jobs/shard/0/checksum", 200,
                    R"({"databases":{"_system":{"collections":{"_jobs":{"shards":{"0":[{"checksum":"from-source"}]}}}}}})");
    leader_ = &harness_.AddMaster("http://127.0.0.1:7001");
    ASSERT_TRUE(harness_.AdvanceUntil([&] { return leader_->master->IsLeaderRunning(); }));
    auto db = leader_->cluster->Client()->ClientV2()->Database(harness_.ctx(), "_system");
    ASSERT_TRUE(db) << db.error().Text();
    v2::CreateCollectionProperties props;
    props.NumberOfShards = 1;
    ASSERT_TRUE((*db)->CreateCollection(harness_.ctx(), "_jobsbackup", &props));
  }

  Result<client::ChecksumSynchronizationResponse> JobsChecksum() {
    // A call still waiting after the walk is cancelled, so that the test
    // fails on its error instead of waiting for it for good.
    CancelContext call = WithCancel(harness_.ctx());
    // The call counts as a loop of the harness: the clock moves only while it
    // waits on it.
    auto answer = std::async(std::launch::async, [&, start = LoopStart(call.ctx)] {
      // The start object is made in the lambda's capture, which runs on the calling thread before
      // the new one begins. The call is thereby announced before AdvanceUntil below can move the
      // clock, and Pass hands that over to the counted loop here.
      GaugedLoop counted(start.Pass(call.ctx));
      return leader_->master->GetChecksumShardSynchronization(call.ctx, "_system", "_jobs", 0, {});
    });
    // Waiting for zero milliseconds only polls the future, so the thread that moves the clock
    // never blocks on the call it has to drive.
    if (!harness_.AdvanceUntil([&] { return answer.wait_for(milliseconds(0)) == std::future_status::ready; },
                              seconds(30))) {
      ADD_FAILURE() << "no checksum answer within 30 s of the manual clock";
      call.cancel();
    }
    // Blocks until the task has ended, also after a cancel. The lambda holds references to locals
    // of this function, so it must not outlive this line.
    return answer.get();
  }

  testing::MasterHarness harness_;
  std::unique_ptr<testing::FakeWorker> source_;
  // Not owned: it points to the process that AddMaster returned by reference from harness_.
  testing::MasterProcess* leader_ = nullptr;
};

TEST_F(MasterChecksumTest, ATargetFilesItsOwnChecksumFirstUnderTheSourcesNameThenTheSources) {
  auto db = leader_->cluster->Client()->ClientV2()->Database(harness_.ctx(), "_system");
  ASSERT_TRUE(db);
  auto backup = (*db)->Collection(harness_.ctx(), "_jobsbackup");
  ASSERT_TRUE(backup);
  // This document exists only in the backup. It makes the backup's sum differ from that of
  // "_jobs", which lets the test tell which of the two was read.
  ASSERT_TRUE((*backup)->CreateDocument(harness_.ctx(),
                                        quorvex::v2::connection::BodyValue::RawJSON(R"({"_key":"job1"})")));
  auto ownJobs = JobsChecksum();  // not a target yet: "_jobs" itself
  ASSERT_TRUE(ownJobs) << ownJobs.error().Text();

  // From here on the leader has an incoming synchronization from the fake peer, so the same
  // request must read the backup and also ask the source.
  leader_->services->SetIncoming(3, source_->Endpoint());
  auto answer = JobsChecksum();
  ASSERT_TRUE(answer) << answer.error().Text();
  auto sums = answer->GetChecksums("_system", "_jobs", 0);
  ASSERT_EQ(sums.size(), 2u);
  EXPECT_FALSE(sums[0].Checksum.empty());
  EXPECT_NE(sums[0].Checksum, "from-source") << "the local entry comes first";
  EXPECT_NE(sums[0].Checksum, ownJobs->GetChecksums("_system", "_jobs", 0).at(0).Checksum)
      << "read from \"_jobsbackup\"";
  EXPECT_EQ(sums[1].Checksum, "from-source");
  EXPECT_FALSE(answer->Databases.at("_system").Collections.contains("_jobsbackup"));
  // One call in total: the first JobsChecksum, made before SetIncoming, did not contact the peer.
  EXPECT_EQ(source_->Calls().size(), 1u);
}

TEST_F(MasterChecksumTest, ASourceAnswersItsOwnChecksumAloneAndAFailureNamesItsPart) {
  auto local = JobsChecksum();
  ASSERT_TRUE(local) << local.error().Text();
  EXPECT_EQ(local->GetChecksums("_system", "_jobs", 0).size(), 1u);
  EXPECT_EQ(source_->Calls().size(), 0u) << "no call reaches another data center";

  leader_->services->SetIncoming(1, source_->Endpoint());
  // Takes the place of the 200 answer that SetUp registered for the same path.
  source_->Answer("GET", "/_api/sync/database/_system/collection/_jobs/shard/0/checksum", 503,
                  R"({"error":"source busy"})");
  auto remote = JobsChecksum();
  // A failing source fails the whole request. The local checksum is not returned alone, as that
  // could be mistaken for the answer of a master without a source.
  ASSERT_FALSE(remote);
  EXPECT_TRUE(remote.error().Text().starts_with("failed to get checksums: failed to get remote checksums in "))
      << remote.error().Text();
  // The error is wrapped on its way up but must be logged just once.
  EXPECT_EQ(leader_->logs->Count("failed to get checksums"), 1);
}

}  // namespace
}  // namespace vivodareze::services::syncmaster
