// The chunk actions against an emulated target cluster: the key comparison,
// the document writes over several answer messages, the restarts the
// exchange asks for, and what a failed write does to the shard.
#include "tasks/shard/chunk_action.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "platform/log/writer.h"
#include "tasks/shard/data_bodies.h"
#include "tasks/shard/failure_reason.h"
#include "tasks/shard/metrics.h"
#include "tasks/shard/testing/chunk_action_target.h"
#include "tasks/shard/wal_apply.h"

namespace vivodareze::tasks::shard {
namespace chunk_action_test {

namespace sdb = ::vivodareze::sorveldb;
using testing::EmulatedTarget;
using testing::ReceivedDataMessages;
using testing::RecordingRestorer;
using testing::TargetHost;
using Docs = std::map<std::string, std::string>;

constexpr int kChunkSize = 10000;

// Documents as the sender sends them: key, revision and the text.
std::string Doc(const std::string& key, const std::string& rev) {
  return fmt::format(R"({{"_key":"{}","_id":"orders/{}","_rev":"{}","n":1}})", key, key, rev);
}

std::string DocList(const Docs& docs) {
  std::string out = "[";
  for (const auto& [key, rev] : docs) {
    if (out.size() > 1) out += ',';
    out += Doc(key, rev);
  }
  return out + "]";
}

std::shared_ptr<DocumentsResponseMessage> Documents(const Docs& docs) {
  auto d = std::make_shared<DocumentsResponseMessage>();
  std::vector<std::string> texts;
  for (const auto& [key, rev] : docs) {
    texts.push_back(Doc(key, rev));
    d->KeyRevPairs.push_back({key, rev});
  }
  d->Documents = record::RawJSONList(std::move(texts));
  d->ChunkSize = kChunkSize;
  return d;
}

std::shared_ptr<ChunkKeysResponseMessage> Keys(const std::vector<std::vector<std::string>>& pairs,
                                               int64_t chunk_size = kChunkSize) {
  auto k = std::make_shared<ChunkKeysResponseMessage>();
  k->KeyRevPairs = pairs;
  k->ChunkSize = chunk_size;
  return k;
}

class ChunkActionTest : public ::testing::Test {
 protected:
  void Start(int shards) {
    EmulatedTarget::Options options;
    options.shards = shards;
    auto t = EmulatedTarget::Start(options);
    ASSERT_TRUE(t.has_value()) << t.error().Text();
    target_ = std::move(*t);
    host_ = std::make_unique<TargetHost>(*target_, target_->Shards().at(0), RealClock());
  }
  void SetUp() override { Start(1); }

  // Registers the action; answers the ID its request carried.
  std::string Add(std::shared_ptr<action> a, const Context& ctx) {
    size_t before = host_->publisher().Messages().size();
    auto added = host_->incrSyncActions().Add(ctx, host_->logger(), std::move(a));
    EXPECT_TRUE(added.has_value()) << added.error().Text();
    auto messages = host_->publisher().Messages();
    if (messages.size() != before + 1) return "";
    return messages.back().header.ActionID;
  }
  std::string Add(std::shared_ptr<action> a) { return Add(std::move(a), ctx_); }

  actionRegistry::ProcessResult Answer(const std::string& id, std::shared_ptr<const tasks::statemachine::DataBuilder> body,
                                       bool last = true, const Context* ctx = nullptr) {
    actionRegistry::ProcessResult r;
    for (const auto& m : ReceivedDataMessages("send-task", host_->taskID(), id, std::move(body), last)) {
      r = host_->incrSyncActions().ProcessDataMessage(ctx ? *ctx : ctx_, m);
    }
    // The documents' writes run on; their outcome is part of the answer's.
    if (!r.err) {
      auto written = host_->documentWrites().Settle(ctx ? *ctx : ctx_, true);
      if (written.err) return written;
      r.dataChanged = r.dataChanged || written.dataChanged;
    }
    return r;
  }

  template <class Body>
  Body LastRequest(int64_t code) {
    Body body;
    auto messages = host_->publisher().MessagesOf(code);
    EXPECT_FALSE(messages.empty());
    if (!messages.empty()) {
      EXPECT_TRUE(messages.back().header.DecodeControlMessage(body).has_value());
    }
    return body;
  }

  sdb::KeysChunkList OpenKeys() {
    auto local = host_->OpenKeyExchange(ctx_, kChunkSize);
    EXPECT_TRUE(local.has_value()) << local.error().Text();
    return local.value_or(sdb::KeysChunkList{});
  }

  Context ctx_ = Context::Background();
  std::unique_ptr<EmulatedTarget> target_;
  std::unique_ptr<TargetHost> host_;
};

TEST_F(ChunkActionTest, KeyComparisonRequestsMissingAndChangedDocumentsAndRemovesThoseNoSenderChunkLists) {
  // Local a, b, c in the sender's chunk a..d; y lies in the sender's other
  // chunk x..z, m in none of its chunks.
  ASSERT_TRUE(target_->Insert(DocList({{"a", "1"}, {"b", "1"}, {"c", "1"}, {"m", "1"}, {"y", "1"}})).has_value());
  sdb::KeysChunkList local = OpenKeys();
  ASSERT_EQ(local.size(), 1u);
  sdb::KeysChunkList remote{{"a", "d", "h0"}, {"x", "z", "h1"}};
  const double removed_before = RemovedDocumentsCounter().Value();

  std::string id = Add(NewActionCompareAllKeysOfChunk(*host_, remote[0], 0, remote, {local[0]}, {0}));
  auto request = LastRequest<ChunkKeysRequestMessage>(kSendKeysOfChunk);
  EXPECT_EQ(request.Chunk, remote[0]);

  auto r = Answer(id, Keys({{"a", "1"}, {"b", "2"}, {"d", "1"}}));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_TRUE(r.dataChanged);
  EXPECT_EQ(target_->AllDocuments(), (Docs{{"a", "1"}, {"b", "1"}, {"y", "1"}}));
  EXPECT_EQ(RemovedDocumentsCounter().Value() - removed_before, 2);

  // The comparison is done; the update of b and d is pending.
  EXPECT_EQ(host_->incrSyncActions().Pending(), 1);
  auto update = LastRequest<UpdateDocsRequestMessage>(kSendSomeDocsOfChunk);
  EXPECT_EQ(update.Chunk, remote[0]);
  EXPECT_EQ(update.ChunkIndex, 0);
  EXPECT_EQ(update.DocumentIndices, (std::vector<int64_t>{1, 2}));
  std::string update_id = host_->publisher().MessagesOf(kSendSomeDocsOfChunk).back().header.ActionID;
  EXPECT_NE(update_id, id);

  auto written = Answer(update_id, Documents({{"b", "2"}, {"d", "1"}}));
  ASSERT_FALSE(written.err) << written.err.Text();
  EXPECT_TRUE(written.dataChanged);
  EXPECT_EQ(host_->incrSyncActions().Pending(), 0);
  EXPECT_EQ(target_->AllDocuments(), (Docs{{"a", "1"}, {"b", "2"}, {"d", "1"}, {"y", "1"}}));
}

TEST_F(ChunkActionTest, AnEqualKeyListChangesNothingAndEndsTheAction) {
  ASSERT_TRUE(target_->Insert(DocList({{"a", "1"}, {"b", "1"}})).has_value());
  sdb::KeysChunkList local = OpenKeys();
  sdb::KeysChunkList remote{{"a", "b", "other-hash"}};
  std::string id = Add(NewActionCompareAllKeysOfChunk(*host_, remote[0], 3, remote, local, {0}));
  EXPECT_EQ(LastRequest<ChunkKeysRequestMessage>(kSendKeysOfChunk).ChunkIndex, 3);

  auto r = Answer(id, Keys({{"a", "1"}, {"b", "1"}}));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_FALSE(r.dataChanged);
  EXPECT_EQ(host_->incrSyncActions().Pending(), 0);
  EXPECT_TRUE(host_->publisher().MessagesOf(kSendSomeDocsOfChunk).empty());
  EXPECT_EQ(target_->AllDocuments(), (Docs{{"a", "1"}, {"b", "1"}}));
}

TEST_F(ChunkActionTest, AnswersThatDoNotFitTheExchangeAskForARestart) {
  ASSERT_TRUE(target_->Insert(DocList({{"a", "1"}})).has_value());
  sdb::KeysChunkList local = OpenKeys();
  sdb::KeysChunkList remote{{"a", "d", "h"}};
  auto compare = [&] { return NewActionCompareAllKeysOfChunk(*host_, remote[0], 0, remote, local, {0}); };
  struct Case {
    std::string name;
    std::function<actionRegistry::ProcessResult()> run;
    std::string text;
  };
  const Case cases[] = {
      {"chunk size", [&] { return Answer(Add(compare()), Keys({{"a", "1"}}, 5000)); },
       "ChunkSize mismatch. Receiver: 10000, Message: 5000"},
      {"incomplete pair", [&] { return Answer(Add(compare()), Keys({{"a"}})); },
       "key and revision pair 0 of the answer is incomplete"},
      {"documents and keys",
       [&] {
         auto docs = Documents({{"a", "1"}, {"b", "1"}, {"c", "1"}, {"d", "1"}, {"e", "1"}, {"f", "1"}, {"g", "1"},
                                {"h", "1"}, {"i", "1"}, {"j", "1"}});
         docs->KeyRevPairs.pop_back();
         return Answer(Add(NewActionAdditionOfAllDocumentsOfChunk(*host_, remote[0], 0)), docs);
       },
       "got message with 10 documents and 9 keys"},
      {"no key exchange",
       [&] {
         host_->CloseKeyExchange(ctx_);
         return Answer(Add(compare()), Keys({{"a", "1"}}));
       },
       "no current key-exchange"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.run();
    EXPECT_TRUE(r.isRestart);
    EXPECT_EQ(r.err.Text(), c.text);
    EXPECT_TRUE(r.failedReason.empty());
    EXPECT_FALSE(r.dataChanged);
  }
  // Nothing was written or removed.
  EXPECT_EQ(target_->AllDocuments(), (Docs{{"a", "1"}}));
}

TEST_F(ChunkActionTest, AllDocumentsOfAChunkArriveInSeveralMessagesAndOnlyTheLastEndsTheAction) {
  const double restored_before = RestoredDocumentsCounter().Value();
  std::string id = Add(NewActionAdditionOfAllDocumentsOfChunk(*host_, {"a", "e", "h"}, 2));
  auto request = LastRequest<AllDocumentsRequestMessage>(kSendAllDocsOfChunk);
  EXPECT_EQ(request.Chunk, (sdb::KeysChunk{"a", "e", "h"}));
  EXPECT_EQ(request.ChunkIndex, 2);

  auto first = Answer(id, Documents({{"a", "7"}, {"b", "7"}}), false);
  EXPECT_FALSE(first.err);
  EXPECT_TRUE(first.dataChanged);
  EXPECT_EQ(host_->incrSyncActions().Pending(), 1);
  // An empty batch still counts as a change of the chunk.
  auto empty = Answer(id, Documents({}), false);
  EXPECT_FALSE(empty.err);
  EXPECT_TRUE(empty.dataChanged);
  EXPECT_EQ(host_->incrSyncActions().Pending(), 1);
  auto last = Answer(id, Documents({{"c", "7"}, {"d", "7"}, {"e", "8"}}), true);
  EXPECT_FALSE(last.err) << last.err.Text();
  EXPECT_EQ(host_->incrSyncActions().Pending(), 0);

  EXPECT_EQ(target_->AllDocuments(), (Docs{{"a", "7"}, {"b", "7"}, {"c", "7"}, {"d", "7"}, {"e", "8"}}));
  EXPECT_EQ(RestoredDocumentsCounter().Value() - restored_before, 5);
  // A late answer of the finished action is not routed.
  EXPECT_TRUE(Answer(id, Documents({{"z", "1"}})).err);
}

TEST_F(ChunkActionTest, AConflictWhileRestoringTruncatesOnlyThisShardAndRestarts) {
  for (int status : {409, 412}) {
    SCOPED_TRACE(status);
    Start(2);
    Docs docs;
    for (int i = 0; i < 40; ++i) docs[fmt::format("k{:02}", i)] = "1";
    ASSERT_TRUE(target_->Insert(DocList(docs)).has_value());
    auto shards = target_->Shards();
    const Docs sibling = target_->Documents(shards[1]);
    ASSERT_FALSE(target_->Documents(shards[0]).empty());
    ASSERT_FALSE(sibling.empty());
    const double truncated_before = TruncatedCollectionsCounter().WithLabelValues({"conflict"}).Value();

    std::string id = Add(NewActionAdditionOfAllDocumentsOfChunk(*host_, {"a", "z", "h"}, 0));
    ASSERT_TRUE(target_->FailCoordinatorPaths("/_db/shop/_api/document", status).has_value());
    auto r = Answer(id, Documents({{"new", "1"}}));

    EXPECT_TRUE(r.isRestart);
    EXPECT_TRUE(r.failedReason.empty());
    EXPECT_TRUE(r.err.Text().starts_with("RestoreDocuments failed for all-documents-of-chunk: ")) << r.err.Text();
    EXPECT_EQ(host_->shardTruncations(), 1);
    EXPECT_TRUE(target_->Documents(shards[0]).empty());
    EXPECT_EQ(target_->Documents(shards[1]), sibling);
    EXPECT_EQ(TruncatedCollectionsCounter().WithLabelValues({"conflict"}).Value() - truncated_before, 1);
  }
}

TEST_F(ChunkActionTest, AConflictWhoseTruncationFailsFailsTheShardWithBothTexts) {
  ASSERT_TRUE(target_->Insert(DocList({{"a", "1"}})).has_value());
  std::string id = Add(NewActionAdditionOfAllDocumentsOfChunk(*host_, {"a", "z", "h"}, 0));
  ASSERT_TRUE(target_->FailCoordinatorPaths("/_db/shop/_api/document", 409).has_value());
  ASSERT_TRUE(target_->FailDBServerPaths("/_db/shop/_api/collection", 500).has_value());
  auto r = Answer(id, Documents({{"b", "1"}}));

  EXPECT_FALSE(r.isRestart);
  EXPECT_TRUE(r.failedReason.starts_with("truncateAndRestart failed: ")) << r.failedReason;
  EXPECT_NE(r.failedReason.find("RestoreDocuments failed for all-documents-of-chunk"), std::string::npos);
  EXPECT_NE(r.failedReason.find("status switched on for this path"), std::string::npos) << r.failedReason;
  EXPECT_EQ(r.failedReason, r.err.Text());
  EXPECT_EQ(target_->AllDocuments(), (Docs{{"a", "1"}}));
}

// Whether text holds something of a request's credentials.
bool HoldsCredentials(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* word : {"authorization", "bearer", "secret", "password", "jwt"}) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

TEST_F(ChunkActionTest, AWriteThatKeepsFailingFailsTheShardAfterThirtyMinutesWithAReadableReason) {
  ManualClock clock;
  Context ctx = Context::Background(clock);
  auto recorder = std::make_shared<RecordingRestorer>();
  host_->SetRestorer(recorder);
  std::string id = Add(NewActionUpdateDocs(*host_, {"a", "z", "h"}, 0, {0}), ctx);
  EXPECT_EQ(LastRequest<UpdateDocsRequestMessage>(kSendSomeDocsOfChunk).DocumentIndices, (std::vector<int64_t>{0}));
  ASSERT_TRUE(target_->FailCoordinatorPaths("/_db/shop/_api/document", 500).has_value());

  actionRegistry::ProcessResult r;
  Duration took = testing::RunAdvancing(clock, kChunkRestoreTimeout, [&] { r = Answer(id, Documents({{"a", "1"}}), true, &ctx); });

  EXPECT_FALSE(r.isRestart);
  EXPECT_TRUE(r.failedReason.starts_with("RestoreDocuments failed for some-documents-of-chunk: ")) << r.failedReason;
  EXPECT_FALSE(HoldsCredentials(r.failedReason)) << r.failedReason;
  EXPECT_EQ(r.failedReason, FailureReason("", r.err));
  auto calls = recorder->Calls();
  ASSERT_GE(calls.size(), 2u);
  // One attempt may take the whole 30 minutes, and so may all of them (the
  // retry stops at its first pause after that, which may be half as long).
  EXPECT_EQ(calls[0].timeout, kChunkRestoreTimeout);
  EXPECT_GE(took, kChunkRestoreTimeout);
  EXPECT_LE(took, kChunkRestoreTimeout + kChunkRestoreTimeout / 2);
}

TEST_F(ChunkActionTest, ARemovalThatKeepsFailingFailsTheShardWithinTwiceItsTimeout) {
  ASSERT_TRUE(target_->Insert(DocList({{"a", "1"}, {"b", "1"}})).has_value());
  sdb::KeysChunkList local = OpenKeys();
  sdb::KeysChunkList remote{{"a", "b", "h"}};
  ManualClock clock;
  Context ctx = Context::Background(clock);
  auto recorder = std::make_shared<RecordingRestorer>();
  recorder->FailAll("remove", New("coordinator gone"));
  host_->SetRestorer(recorder);
  std::string id = Add(NewActionCompareAllKeysOfChunk(*host_, remote[0], 0, remote, local, {0}), ctx);

  actionRegistry::ProcessResult r;
  Duration took = testing::RunAdvancing(clock, std::chrono::seconds(60), [&] { r = Answer(id, Keys({}), true, &ctx); });

  EXPECT_EQ(r.failedReason, "failed to remove documents");
  EXPECT_EQ(r.err.Text(), "failed to remove documents: coordinator gone");
  auto calls = recorder->Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].keys, (std::vector<std::string>{"a", "b"}));
  // Two keys: 50 ms, raised to a minute per attempt; two minutes in all.
  EXPECT_EQ(calls[0].timeout, std::chrono::seconds(60));
  EXPECT_GE(took, std::chrono::seconds(120));
  EXPECT_LE(took, std::chrono::seconds(120 + 60));
  EXPECT_EQ(target_->AllDocuments(), (Docs{{"a", "1"}, {"b", "1"}}));
}

TEST_F(ChunkActionTest, TheRestoreAttemptWarnsOfSlowWritesAndRetriesOnlyWhatRetryingCanMend) {
  ManualClock clock;
  Context ctx = Context::Background(clock);
  auto collection = host_->openCollection(ctx);
  ASSERT_TRUE(collection.has_value());
  auto memory = std::make_shared<log::MemoryWriter>();
  log::Logger log(log::LoggerOptions{.outputs = {{log::Format::kJSON, false, memory}}});
  auto recorder = std::make_shared<RecordingRestorer>();
  auto keys = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"a"});
  record::RawJSONList docs(std::vector<std::string>{Doc("a", "1")});
  retry::Func attempt = GetRestoreFunc(recorder, *collection, keys, docs, "some-documents-of-chunk", log);

  struct Case {
    Duration took;
    bool warned;
  };
  for (const Case& c : {Case{std::chrono::seconds(119), false}, Case{std::chrono::seconds(121), true}}) {
    recorder->OnCall([&](const RecordingRestorer::Call&) { clock.Advance(c.took); });
    size_t before = memory->Lines().size();
    ASSERT_TRUE(attempt(ctx).has_value());
    bool warned = memory->Lines().size() > before &&
                  memory->Lines().back().find("documents have been written very slow") != std::string::npos;
    EXPECT_EQ(warned, c.warned) << memory->Text();
  }
  recorder->OnCall(nullptr);

  // A failure that retrying may mend is answered for the retry, and logged.
  recorder->FailAll("restore", New("connection reset"));
  auto failed = attempt(ctx);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "RestoreDocuments failed for some-documents-of-chunk: connection reset");
  EXPECT_EQ(retry::GetCausePermanentError(failed.error()), failed.error());
  EXPECT_NE(memory->Text().find("retrying to restore documents"), std::string::npos);
  // A refusal by the database is marked permanent.
  recorder->FailAll("restore", {});
  ASSERT_TRUE(target_->FailCoordinatorPaths("/_db/shop/_api/document", 409).has_value());
  auto refused = attempt(ctx);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(retry::GetCausePermanentError(refused.error()), refused.error());
}

TEST(FailureReasonTest, IsTheErrorTextWithURLCredentialsMasked) {
  struct Case {
    std::string prefix, text, want;
  };
  const Case cases[] = {
      {"Failed to restore documents", "boom", "Failed to restore documents: boom"},
      {"", "Post \"https://root:pw@coord:8529/_api/document\": refused",
       "Post \"https://***@coord:8529/_api/document\": refused"},
      {"x", "http://a@b/c and http://u:p@d", "x: http://***@b/c and http://***@d"},
      {"", "no URL: here@there", "no URL: here@there"},
  };
  for (const auto& c : cases) EXPECT_EQ(FailureReason(c.prefix, New(c.text)), c.want);
}

}  // namespace chunk_action_test
}  // namespace vivodareze::tasks::shard
