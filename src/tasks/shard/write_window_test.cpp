/*
 * Drives the write window with writes that a test holds at numbered gates, so that it decides
 * which write ends first. Writes and settlers append their events to one log shared under a mutex,
 * and the tests read order, cancellation and skipped settling from that log. The recorder is
 * declared before the window in each test, because running writes use it until the window's
 * destructor has waited for them.
 */
#include "tasks/shard/write_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/runtime/testing/end_on_return.h"

namespace vivodareze::tasks::shard {
namespace {

using namespace std::chrono_literals;

// Polls until cond holds, for at most a generous limit.
bool Eventually(const std::function<bool()>& cond) {
  // 3000 sleeps of 10 ms give about 30 seconds before giving up; a condition that already holds
  // costs no sleep.
  for (int i = 0; i < 3000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// Writes that run until the test lets them go (or their context ends), and
// a record of what ran and what was settled, in order.
class Writes {
 public:
  // The number indexes gates_, so it must stay within 0 to 7. The write polls its gate every
  // millisecond and leaves early when its context ends.
  writeWindow::Write Blocking(int n) {
    return [this, n](const Context& ctx) -> Error {
      note(fmt::format("start {}", n));
      auto& gate = gates_[n];
      while (!gate.load() && !ctx.IsDone()) std::this_thread::sleep_for(1ms);
      // Checked before the normal end, so a write both released and cancelled is recorded as
      // cancelled.
      if (ctx.IsDone()) {
        note(fmt::format("cancelled {}", n));
        return ctx.Err();
      }
      note(fmt::format("end {}", n));
      return Error();
    };
  }
  // Needs no gate: it fails as soon as it runs.
  writeWindow::Write Failing(int n) {
    return [this, n](const Context&) -> Error {
      note(fmt::format("start {}", n));
      return New("refused");
    };
  }
  // Turns a write's error into a restart carrying that error, and success into dataChanged, so a
  // test can tell from the result what was settled.
  writeWindow::Settler Settle(int n) {
    return [this, n](const Context&, const Error& err) -> action::ProcessResult {
      note(fmt::format("settle {}{}", n, err ? " failed" : ""));
      if (err) return {.isRestart = true, .err = err};
      return {.dataChanged = true};
    };
  }
  void Release(int n) { gates_[n] = true; }
  bool Saw(const std::string& event) {
    std::lock_guard lock(mu_);
    return std::find(events_.begin(), events_.end(), event) != events_.end();
  }
  // Answers a copy, so a caller can walk it while writes still append.
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  void note(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::mutex mu_;
  std::vector<std::string> events_;
  std::atomic<bool> gates_[8] = {};
};

TEST(WriteWindowTest, RunsUpToItsLimitAtOnceAndSettlesInTheOrderStarted) {
  Writes w;
  std::atomic<int> finished{0};
  writeWindow window(2, log::Logger(), [&] { ++finished; });
  const Context ctx = Context::Background();
  EXPECT_FALSE(window.Start(ctx, w.Blocking(1), w.Settle(1)).err);
  EXPECT_FALSE(window.Start(ctx, w.Blocking(2), w.Settle(2)).err);
  ASSERT_TRUE(Eventually([&] { return w.Saw("start 1") && w.Saw("start 2"); }));
  // The third waits for the oldest: the second ending first does not make room.
  auto third = std::async(std::launch::async, [&] { return window.Start(ctx, w.Blocking(3), w.Settle(3)); });
  // If an assertion returns early, the future's destructor waits for Start, which waits for write
  // 1; the function given here opens that gate.
  runtime::testing::EndOnReturn end_third{third, [&] { w.Release(1); }};
  w.Release(2);
  // Write 1 is still held, so this one end can only be write 2's.
  ASSERT_TRUE(Eventually([&] { return finished.load() == 1; }));
  EXPECT_EQ(third.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(w.Saw("start 3"));
  w.Release(1);
  auto started = third.get();
  EXPECT_FALSE(started.err);
  EXPECT_TRUE(started.dataChanged);  // the two settled on the way
  ASSERT_TRUE(Eventually([&] { return w.Saw("start 3"); }));
  EXPECT_FALSE(window.Idle());
  w.Release(3);
  // Write 3 may still be running just after its release, hence the wait.
  auto rest = window.Settle(ctx, true);
  EXPECT_FALSE(rest.err);
  EXPECT_TRUE(rest.dataChanged);
  EXPECT_TRUE(window.Idle());
  // Start and end events depend on thread timing; only the settle events have a fixed order to
  // compare.
  std::vector<std::string> settled;
  for (const auto& e : w.Events()) {
    if (e.starts_with("settle")) settled.push_back(e);
  }
  EXPECT_EQ(settled, (std::vector<std::string>{"settle 1", "settle 2", "settle 3"}));
}

TEST(WriteWindowTest, AFailedWriteIsSettledAfterTheLaterOnesHaveEnded) {
  Writes w;
  writeWindow window(3, log::Logger());
  const Context ctx = Context::Background();
  EXPECT_FALSE(window.Start(ctx, w.Blocking(1), w.Settle(1)).err);
  EXPECT_FALSE(window.Start(ctx, w.Failing(2), w.Settle(2)).err);
  // Write 2 may have failed by now, but settling goes oldest first and write 1 is still held, so
  // the failure is not reached and this start succeeds.
  EXPECT_FALSE(window.Start(ctx, w.Blocking(3), w.Settle(3)).err);
  ASSERT_TRUE(Eventually([&] { return w.Saw("start 3"); }));
  // Gate 3 stays shut, so write 3 can end only by cancellation.
  w.Release(1);
  auto r = window.Settle(ctx, true);
  EXPECT_EQ(r.err.Text(), "refused");
  EXPECT_TRUE(r.isRestart);
  EXPECT_TRUE(r.dataChanged);  // the first was written
  EXPECT_TRUE(window.Idle());
  // The write after the failed one is cut short and ends before the
  // failure is settled (which may truncate the shard); it is not settled.
  const auto events = w.Events();
  // A missing event gets the position past the last one, so a cancellation that never happened
  // fails the comparison below.
  auto at = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
  EXPECT_LT(at("cancelled 3"), at("settle 2 failed"));
  EXPECT_LT(at("settle 1"), at("settle 2 failed"));
  EXPECT_FALSE(w.Saw("settle 3")) << ::testing::PrintToString(events);
}

TEST(WriteWindowTest, AFailureThatEndedBeforeTheNextStartIsAnsweredInsteadOfStartingIt) {
  Writes w;
  std::atomic<int> finished{0};
  writeWindow window(3, log::Logger(), [&] { ++finished; });
  const Context ctx = Context::Background();
  EXPECT_FALSE(window.Start(ctx, w.Failing(1), w.Settle(1)).err);
  // The count rises under the window's lock before the write is seen as ended, so the next Start
  // finds the failure.
  ASSERT_TRUE(Eventually([&] { return finished.load() == 1; }));
  auto r = window.Start(ctx, w.Blocking(2), w.Settle(2));
  EXPECT_EQ(r.err.Text(), "refused");
  EXPECT_FALSE(w.Saw("start 2"));
  EXPECT_TRUE(window.Idle());
}

TEST(WriteWindowTest, AbandonCutsTheWritesShortAndSettlesNone) {
  Writes w;
  const Context ctx = Context::Background();
  {
    // The inner scope ends the window while the recorder lives on to be checked.
    writeWindow window(3, log::Logger());
    EXPECT_FALSE(window.Start(ctx, w.Blocking(1), w.Settle(1)).err);
    EXPECT_FALSE(window.Start(ctx, w.Blocking(2), w.Settle(2)).err);
    ASSERT_TRUE(Eventually([&] { return w.Saw("start 1") && w.Saw("start 2"); }));
    window.Abandon();
    EXPECT_TRUE(window.Idle());
    // No polling is needed, since Abandon returns only after the writes have ended.
    EXPECT_TRUE(w.Saw("cancelled 1"));
    EXPECT_TRUE(w.Saw("cancelled 2"));
    // The end of the window does the same with what is still running.
    EXPECT_FALSE(window.Start(ctx, w.Blocking(3), w.Settle(3)).err);
    ASSERT_TRUE(Eventually([&] { return w.Saw("start 3"); }));
  }
  EXPECT_TRUE(w.Saw("cancelled 3"));
  for (const auto& e : w.Events()) EXPECT_FALSE(e.starts_with("settle")) << e;
}

}  // namespace
}  // namespace vivodareze::tasks::shard
