// The registry's routing of answers to pending actions, with an action that
// records what it is given.
#include "tasks/shard/action_registry.h"

#include <gtest/gtest.h>

#include <regex>

#include "tasks/shard/data_bodies.h"
#include "tasks/shard/testing/chunk_action_target.h"

namespace vivodareze::tasks::shard {
namespace action_registry_test {

using testing::ReceivedDataMessages;

// Answers 5003; records every complete answer's document count.
class recordingAction final : public action {
 public:
  // With the default, empty error every publish succeeds; a given error is what each
  // PublishControlMessage call returns.
  explicit recordingAction(Error publish_error = {}) : publishError_(std::move(publish_error)) {}

  // Resets the member before handing out the reference. Reading leaves Documents alone when the
  // JSON has no "documents", so without the reset an empty batch would still show the documents of
  // the one before.
  tasks::statemachine::DataBuilder& GetDataResponse() override {
    response = DocumentsResponseMessage{};
    return response;
  }
  const log::Logger& GetLogger() const override { return log_; }
  // Runs within Add before the request is published, so the ID is recorded here even when
  // publishing then fails.
  void Initialize(const log::Logger& logger, const std::string& id) override {
    log_ = logger;
    ids.push_back(id);
  }
  // Only counts what was read into response and returns next unchanged, so a test sets the outcome
  // by assigning next before the answer arrives.
  ProcessResult Process(const Context&) override {
    processed.push_back(response.Documents.size());
    return next;
  }
  // The ID is recorded before the error is returned, so a refused publish leaves its trace too.
  Result<void> PublishControlMessage(const Context&, const std::string& id) override {
    published.push_back(id);
    return ToResult(publishError_);
  }

  DocumentsResponseMessage response;
  ProcessResult next{.dataChanged = true};
  std::vector<std::string> ids, published;
  // One entry per Process call: the length tells how often an answer was handed on, the values how
  // many documents each held.
  std::vector<size_t> processed;

 private:
  Error publishError_;
  log::Logger log_;
};

// Builds an answer of n documents with keys k0, k1 and so on, each with its pair in KeyRevPairs.
// The 40-byte payload gives them weight: a document with a one-digit key is 66 bytes, one with two
// digits 67, so Docs(20) carries 1,330 bytes of documents alone.
std::shared_ptr<DocumentsResponseMessage> Docs(int n) {
  auto d = std::make_shared<DocumentsResponseMessage>();
  std::vector<std::string> texts;
  for (int i = 0; i < n; ++i) {
    texts.push_back(fmt::format(R"({{"_key":"k{}","payload":"{}"}})", i, std::string(40, 'x')));
    d->KeyRevPairs.push_back({fmt::format("k{}", i), "r"});
  }
  d->Documents = record::RawJSONList(std::move(texts));
  return d;
}

tasks::statemachine::HeaderMessage One(const std::string& action, std::shared_ptr<const tasks::statemachine::DataBuilder> body,
                                bool last) {
  // Takes the first message only, so the body has to fit into one; the split messages are made by
  // calling ReceivedDataMessages with a size of 300 instead.
  return ReceivedDataMessages("send-task", "receive-task", action, std::move(body), last).at(0);
}

// GoogleTest builds a new fixture for each test, so each starts with an empty registry whose
// numbering begins at 1.
class ActionRegistryTest : public ::testing::Test {
 protected:
  Context ctx_ = Context::Background();
  log::Logger log_;
  actionRegistry registry_;
};

// The actions get the numbers 1, 2 and 3, with Clear between the second and the third. As the
// number goes on, an ID given out before a Clear cannot return after it, whatever letters are
// drawn.
TEST_F(ActionRegistryTest, IDsAreRandomLettersAndARunningNumberThatClearDoesNotReset) {
  auto a = std::make_shared<recordingAction>();
  auto b = std::make_shared<recordingAction>();
  auto c = std::make_shared<recordingAction>();
  EXPECT_EQ(registry_.Pending(), 0);
  ASSERT_TRUE(registry_.Add(ctx_, log_, a).has_value());
  ASSERT_TRUE(registry_.Add(ctx_, log_, b).has_value());
  EXPECT_EQ(registry_.Pending(), 2);
  registry_.Clear();
  EXPECT_EQ(registry_.Pending(), 0);
  ASSERT_TRUE(registry_.Add(ctx_, log_, c).has_value());

  const std::regex id("[A-Za-z0-9]{8}_([0-9]+)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(a->ids.at(0), m, id)) << a->ids[0];
  EXPECT_EQ(m[1], "1");
  ASSERT_TRUE(std::regex_match(c->ids.at(0), m, id)) << c->ids[0];
  EXPECT_EQ(m[1], "3");
  // The request carries the ID the answer will be routed by.
  EXPECT_EQ(a->published, a->ids);
  // The letters are drawn anew for each action, not once for the registry.
  EXPECT_NE(a->ids[0].substr(0, 8), b->ids[0].substr(0, 8));
}

TEST_F(ActionRegistryTest, AnActionWhoseRequestCannotBePublishedIsNotKept) {
  auto a = std::make_shared<recordingAction>(New("queue is full"));
  auto added = registry_.Add(ctx_, log_, a);
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().Text(), "queue is full");
  EXPECT_EQ(registry_.Pending(), 0);
  // The ID is known from Initialize although Add failed. An answer that still arrives for it must
  // be refused before it reaches Process.
  auto r = registry_.ProcessDataMessage(ctx_, One(a->ids.at(0), Docs(1), true));
  EXPECT_TRUE(r.err);
  EXPECT_TRUE(a->processed.empty());
}

TEST_F(ActionRegistryTest, AnswersThatCannotBeRoutedAreErrors) {
  auto a = std::make_shared<recordingAction>();
  ASSERT_TRUE(registry_.Add(ctx_, log_, a).has_value());
  const std::string id = a->ids.at(0);
  struct Case {
    std::string name;
    tasks::statemachine::HeaderMessage header;
    bool isRestart;
    bool stale;  // an answer to a request from before the last Clear
    std::string text;
  };
  // Only the unknown ID counts as stale, and only the wrong type asks for a restart. The type is
  // checked against the code of the action's own response body: a ChunkKeysResponseMessage is 5002
  // where this action expects 5003.
  const Case cases[] = {
      {"no action", One("", Docs(1), true), false, false, "empty ActionID in message of type 5003"},
      {"unknown action", One("XXXXXXXX_9", Docs(1), true), false, true,
       "actionID 'XXXXXXXX_9' not found in pendind actions"},
      {"wrong type", One(id, std::make_shared<ChunkKeysResponseMessage>(), true), true, false,
       "got message of type 5002, expected type 5003"},
  };
  // All cases run against the same registry, so the checks after the loop show that none of the
  // refused answers reached the waiting action or removed it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = registry_.ProcessDataMessage(ctx_, c.header);
    EXPECT_EQ(r.err.Text(), c.text);
    EXPECT_EQ(r.isRestart, c.isRestart);
    EXPECT_EQ(r.stale, c.stale);
    EXPECT_TRUE(r.failedReason.empty());
    EXPECT_FALSE(r.dataChanged);
  }
  EXPECT_TRUE(a->processed.empty());
  EXPECT_EQ(registry_.Pending(), 1);
}

TEST_F(ActionRegistryTest, AMultiMessageAnswerEndsTheActionOnlyWithLastPart) {
  auto a = std::make_shared<recordingAction>();
  ASSERT_TRUE(registry_.Add(ctx_, log_, a).has_value());
  const std::string id = a->ids.at(0);
  // Three batches; the second is empty and must not keep the first's
  // documents (its lists are left out of the JSON).
  auto first = registry_.ProcessDataMessage(ctx_, One(id, Docs(3), false));
  EXPECT_FALSE(first.err);
  EXPECT_TRUE(first.dataChanged);
  EXPECT_EQ(registry_.Pending(), 1);
  EXPECT_FALSE(registry_.ProcessDataMessage(ctx_, One(id, Docs(0), false)).err);
  EXPECT_EQ(registry_.Pending(), 1);
  EXPECT_FALSE(registry_.ProcessDataMessage(ctx_, One(id, Docs(2), true)).err);
  EXPECT_EQ(registry_.Pending(), 0);
  EXPECT_EQ(a->processed, (std::vector<size_t>{3, 0, 2}));
}

TEST_F(ActionRegistryTest, ASplitMessageIsProcessedOnceAllItsChunksArrived) {
  auto a = std::make_shared<recordingAction>();
  ASSERT_TRUE(registry_.Add(ctx_, log_, a).has_value());
  auto chunks = ReceivedDataMessages("send-task", "receive-task", a->ids.at(0), Docs(20), true, 300);
  ASSERT_GE(chunks.size(), 3u);
  // Stops before the last chunk, which is sent on its own below; the size is unsigned, so the
  // bound is written as i + 1 < size rather than with a subtraction.
  for (size_t i = 0; i + 1 < chunks.size(); ++i) {
    auto r = registry_.ProcessDataMessage(ctx_, chunks[i]);
    EXPECT_FALSE(r.err) << r.err.Text();
    // The action's next says that data changed, but Process has not run yet, so a chunk that is
    // merely collected must report no change.
    EXPECT_FALSE(r.dataChanged);
  }
  EXPECT_TRUE(a->processed.empty());
  EXPECT_EQ(registry_.Pending(), 1);
  auto last = registry_.ProcessDataMessage(ctx_, chunks.back());
  EXPECT_FALSE(last.err);
  EXPECT_TRUE(last.dataChanged);
  EXPECT_EQ(a->processed, (std::vector<size_t>{20}));
  EXPECT_EQ(registry_.Pending(), 0);
}

TEST_F(ActionRegistryTest, ChunksOutOfOrderAskForARestart) {
  auto a = std::make_shared<recordingAction>();
  ASSERT_TRUE(registry_.Add(ctx_, log_, a).has_value());
  auto chunks = ReceivedDataMessages("send-task", "receive-task", a->ids.at(0), Docs(20), true, 300);
  ASSERT_GE(chunks.size(), 3u);
  EXPECT_FALSE(registry_.ProcessDataMessage(ctx_, chunks[0]).err);
  // Chunk 1 is skipped. A gap in the body cannot be filled later, so the answer is an error with
  // the restart flag; only the prefix of its text is compared, as the collector's own reason
  // follows it.
  auto r = registry_.ProcessDataMessage(ctx_, chunks[2]);
  EXPECT_TRUE(r.isRestart);
  EXPECT_TRUE(r.err.Text().starts_with("failed to collect message of type: 5003: ")) << r.err.Text();
}

TEST_F(ActionRegistryTest, AFailedProcessKeepsTheActionAndPassesItsAnswerOn) {
  auto a = std::make_shared<recordingAction>();
  // Sets both dataChanged and an error, to show which of the two the registry lets through.
  a->next = {.dataChanged = true, .isRestart = false, .failedReason = "disk full", .err = New("write failed")};
  ASSERT_TRUE(registry_.Add(ctx_, log_, a).has_value());
  auto r = registry_.ProcessDataMessage(ctx_, One(a->ids.at(0), Docs(1), true));
  EXPECT_EQ(r.err.Text(), "write failed");
  EXPECT_EQ(r.failedReason, "disk full");
  // Process claimed a change, but the registry does not pass that on together with an error.
  EXPECT_FALSE(r.dataChanged);
  // The answer was marked as the last part, yet the action stays pending because its processing
  // failed.
  EXPECT_EQ(registry_.Pending(), 1);
}

}  // namespace action_registry_test
}  // namespace vivodareze::tasks::shard
