/*
 * Checks when the throttled display writes and what its lines hold, on a manual clock with a fixed
 * zone. The fixture's mutex guards the captured output and the progress text, which the display's
 * thread and the test both use. Tests move time with Step, then wait for the next timer before
 * they read the output, so that the poll they caused has finished.
 */
#include "pkg/spinner/throttle_spinner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace vivodareze::spinner {
namespace {

const Time kStart = Time(seconds(1'700'000'000));  // 2023-11-14T22:13:20Z

// The throttled display of a run on a manual clock, its lines captured.
class Throttled : public ::testing::Test {
 protected:
  Output MakeOutput() {
    Output o;
    o.out = [this](std::string_view t) {
      std::lock_guard lock(mu_);
      out_ += t;
    };
    o.clock = &clock_;
    // One hour east of UTC: 22:13:20Z is printed as 23:13:20+01:00.
    o.local_offset = [](Time) { return 3600; };
    return o;
  }
  std::string Out() {
    std::lock_guard lock(mu_);
    return out_;
  }
  void SetText(std::string t) {
    std::lock_guard lock(mu_);
    text_ = std::move(t);
  }
  ProgressFunc Progress() {
    return [this] {
      std::lock_guard lock(mu_);
      return text_;
    };
  }
  // Advances the clock by d once the display waits.
  void Step(Duration d) {
    // Advancing before the display has set its timer would start its interval from the later time
    // and shift every poll.
    ASSERT_TRUE(clock_.AwaitTimers(1));
    clock_.Advance(d);
  }

  ManualClock clock_{kStart};
  std::mutex mu_;
  std::string out_;
  std::string text_ = "Fetching status";
};

TEST_F(Throttled, AShortRunLeavesItsFinalText) {
  ThrottleSpinner s(seconds(10), milliseconds(500), true, MakeOutput());
  trigger::Trigger done;
  // Fired before Run, so the first wait ends without the clock moving.
  done.Fire();
  s.Run(done, Progress());
  EXPECT_EQ(Out(), "2023-11-14T23:13:20+01:00 Fetching status\n");

  SetText("");
  out_.clear();
  // A fresh trigger, since the first one has already fired.
  trigger::Trigger done2;
  done2.Fire();
  s.Run(done2, Progress());
  // Each Run starts with an empty last text, so an empty final text counts as unchanged.
  EXPECT_EQ(Out(), "") << "an empty final text is not printed";
}

TEST_F(Throttled, FirstLineAfterTheIntervalThenChangesAndRepeats) {
  ThrottleSpinner s(seconds(10), milliseconds(500), true, MakeOutput());
  trigger::Trigger done;
  std::string twelve;
  for (int i = 1; i <= 12; ++i) twelve += "line " + std::to_string(i) + (i < 12 ? "\n" : "");
  std::jthread run([&] { s.Run(done, Progress()); });

  Step(milliseconds(499));
  ASSERT_TRUE(clock_.AwaitTimers(1));
  EXPECT_EQ(Out(), "") << "nothing before the first interval";
  // The clock is now 0.5 s past the start; the stamp drops the fraction and still shows second 20.
  Step(milliseconds(1));
  ASSERT_TRUE(clock_.AwaitTimers(1));
  EXPECT_EQ(Out(), "2023-11-14T23:13:20+01:00 Fetching status\n");

  // Unchanged: nothing until 10 s have passed since the last line.
  for (int i = 0; i < 19; ++i) Step(milliseconds(500));
  ASSERT_TRUE(clock_.AwaitTimers(1));
  EXPECT_EQ(Out(), "2023-11-14T23:13:20+01:00 Fetching status\n");
  Step(milliseconds(500));
  ASSERT_TRUE(clock_.AwaitTimers(1));
  EXPECT_EQ(Out(),
            "2023-11-14T23:13:20+01:00 Fetching status\n"
            "2023-11-14T23:13:30+01:00 Fetching status\n");

  // A changed text of more than ten lines is written whole at the next poll.
  SetText(twelve);
  // 11 s past the start, so the stamp shows second 31, although only 0.5 s have passed since the
  // last line.
  Step(milliseconds(500));
  ASSERT_TRUE(clock_.AwaitTimers(1));
  EXPECT_EQ(Out(),
            "2023-11-14T23:13:20+01:00 Fetching status\n"
            "2023-11-14T23:13:30+01:00 Fetching status\n"
            "2023-11-14T23:13:31+01:00 " + twelve + "\n");

  // The final text, when it differs from the last line.
  SetText("Done");
  // The clock stands still here, so the final line carries the same second as the one before.
  done.Fire();
  run.join();
  EXPECT_TRUE(Out().ends_with(twelve + "\n2023-11-14T23:13:31+01:00 Done\n")) << Out();
}

TEST_F(Throttled, AnEmptyTextIsOnlyRepeatedAsABareStamp) {
  SetText("");
  ThrottleSpinner s(seconds(10), milliseconds(500), true, MakeOutput());
  trigger::Trigger done;
  std::jthread run([&] { s.Run(done, Progress()); });
  // 9.5 s after the start, the empty text still equals the initial last text and the repeat is not
  // yet due.
  for (int i = 0; i < 19; ++i) Step(milliseconds(500));
  ASSERT_TRUE(clock_.AwaitTimers(1));
  EXPECT_EQ(Out(), "");
  Step(milliseconds(500));
  ASSERT_TRUE(clock_.AwaitTimers(1));
  // The repeat falls due at 10 s and prints the stamp, its blank and no text.
  EXPECT_EQ(Out(), "2023-11-14T23:13:30+01:00 \n");
  done.Fire();
}

}  // namespace
}  // namespace vivodareze::spinner
