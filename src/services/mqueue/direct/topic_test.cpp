#include "services/mqueue/direct/topic.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vivodareze::services::mqueue::direct {
namespace {

mqueue::Bytes Msg(const std::string& text) { return mqueue::MakeBytes(text); }

// A publish wakes every reader that looked before it and none that looked
// after it, also when publishes came that no reader looked before (those
// keep the event rather than making a fresh one).
TEST(TopicTest, APublishWakesTheReadersThatLookedBeforeIt) {
  Topic topic;
  Topic::Woken woken;
  topic.Publish(Msg("1"), &woken);  // nobody looked yet
  topic.Publish(Msg("2"), &woken);

  Topic::Snapshot first = topic.Fetch();
  Topic::Snapshot second = topic.Fetch();
  EXPECT_FALSE(first.published.Fired());
  ASSERT_EQ(first.messages.size(), 2u);

  topic.Publish(Msg("3"), &woken);
  EXPECT_TRUE(first.published.Fired());
  EXPECT_TRUE(second.published.Fired());

  // A reader that looks after that publish waits for the next one, even
  // after publishes nobody looked before.
  Topic::Snapshot later = topic.Fetch();
  EXPECT_FALSE(later.published.Fired());
  EXPECT_EQ(later.messages.size(), 3u);
  topic.Publish(Msg("4"), &woken);
  EXPECT_TRUE(later.published.Fired());
  topic.Publish(Msg("5"), &woken);
  topic.Publish(Msg("6"), &woken);
  Topic::Snapshot last = topic.Fetch();
  EXPECT_FALSE(last.published.Fired());
  ASSERT_TRUE(topic.Commit(5).has_value());
  EXPECT_FALSE(last.published.Fired());  // a commit is no publish
  topic.Publish(Msg("7"), &woken);
  EXPECT_TRUE(last.published.Fired());
  EXPECT_TRUE(woken.fetches.empty());
}

}  // namespace
}  // namespace vivodareze::services::mqueue::direct
