/*
 * Checks the spinner's exact output through a pseudo-terminal and a manual clock. The display
 * writes to the slave side and the tests read the master side. A test waits until the display has
 * a timer on the clock, which means the pass is drawn, before it reads the output or advances the
 * time. Firing the trigger and joining the thread then gives the last pass.
 */
#include "pkg/spinner/spinner.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "pkg/spinner/run.h"
#include "platform/terminal/sink.h"
#include "platform/terminal/terminal.h"

namespace vivodareze::spinner {
namespace {

// Moves the cursor up one row and erases that row; a redraw sends it once for each row of the
// block before.
constexpr std::string_view kUp = "\x1b[1A\x1b[2K";

// A pseudo-terminal of 80 columns in raw mode (no line-feed translation).
class Pty {
 public:
  Pty() {
    winsize ws{};
    ws.ws_col = 80;
    ws.ws_row = 24;
    // A constructor cannot use the ASSERT macros, which return from the function, so a failure
    // ends the process.
    if (::openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) std::abort();
    termios t{};
    ::tcgetattr(slave_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave_, TCSANOW, &t);
  }
  ~Pty() {
    ::close(master_);
    ::close(slave_);
  }
  // The display on the terminal side, as StdoutOutput makes it for stdout.
  Output TerminalOutput(Clock& clock) const {
    Output o;
    // The sink holds the bare descriptor, so the Output is usable only while this Pty lives.
    int fd = slave_;
    o.out = [fd](std::string_view t) {
      // write may take only part of the text; the loop sends the rest.
      while (!t.empty()) {
        ssize_t n = ::write(fd, t.data(), t.size());
        if (n <= 0) return;
        t.remove_prefix(static_cast<size_t>(n));
      }
    };
    o.is_terminal = terminal::IsTerminal(slave_);
    o.width = terminal::Width(slave_);
    o.clock = &clock;
    return o;
  }
  // Everything the terminal received so far.
  std::string Drain() {
    std::string out;
    char buf[4096];
    pollfd p{master_, POLLIN, 0};
    // A timeout of 0 never waits: the loop ends as soon as nothing is left to read.
    while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int master_ = -1, slave_ = -1;
};

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Spinner, RedrawsTenLinesInPlaceOnATerminal) {
  Pty pty;
  ManualClock clock;
  Output out = pty.TerminalOutput(clock);
  ASSERT_TRUE(out.is_terminal);
  ASSERT_EQ(out.width, 80);

  std::string text;
  // Two lines more than the display shows, with carriage returns that must not reach the terminal.
  for (int i = 1; i <= 12; ++i) text += "line " + std::to_string(i) + "\r\n";
  std::string shown;  // lines 2 to 10 as drawn
  for (int i = 2; i <= 10; ++i) shown += "line " + std::to_string(i) + "\n";

  auto spinner = NewSpinner(out);
  trigger::Trigger done;
  std::jthread run([&] { spinner->Run(done, [&] { return text; }); });
  ASSERT_TRUE(clock.AwaitTimers(1));
  EXPECT_EQ(pty.Drain(), "⠋ line 1\n" + shown) << "first pass: only the first ten lines";
  clock.Advance(milliseconds(100));
  ASSERT_TRUE(clock.AwaitTimers(1));
  // Ten rows were drawn, so ten are erased before the new block.
  EXPECT_EQ(pty.Drain(), Repeat(kUp, 10) + "⠙ line 1\n" + shown) << "the block is replaced with the next frame";
  done.Fire();
  run.join();
  EXPECT_EQ(pty.Drain(), Repeat(kUp, 10) + "⠹ line 1\n" + shown) << "one last pass after the trigger";
}

TEST(Spinner, FramesTurnAndAnEmptyTextShowsTheFrameAlone) {
  Pty pty;
  ManualClock clock;
  auto spinner = NewSpinner(pty.TerminalOutput(clock));
  trigger::Trigger done;
  std::jthread run([&] { spinner->Run(done, [] { return std::string(); }); });
  std::string frames;
  // The first pass, eleven timed passes and the last pass make 13 frames. With ten frames in the
  // set, the 13th has index 12 % 10 = 2, the third frame.
  for (int i = 0; i < 11; ++i) {
    ASSERT_TRUE(clock.AwaitTimers(1));
    clock.Advance(milliseconds(100));
  }
  // The eleventh timed pass must be drawn before the trigger fires, or the number of frames would
  // vary.
  ASSERT_TRUE(clock.AwaitTimers(1));
  done.Fire();
  run.join();
  std::string got = pty.Drain();
  std::string want = "⠋\n";
  const char* turn[] = {"⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏", "⠋", "⠙", "⠹"};
  for (const char* f : turn) want += std::string(kUp) + f + "\n";
  EXPECT_EQ(got, want);
}

TEST(Spinner, RunWithSpinnerPicksTheDisplayByTerminal) {
  Pty pty;
  ManualClock clock;
  Output on_terminal = pty.TerminalOutput(clock);
  auto r = RunWithSpinner([] { return Result<void>(Failure(New("boom"))); }, [] { return std::string("Working"); },
                          on_terminal);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "boom");
  // The clock is never advanced, so only the trigger ends the wait: the first pass shows the first
  // frame and the last pass the second.
  std::string got = pty.Drain();
  EXPECT_TRUE(got.starts_with("⠋ Working\n")) << got;
  EXPECT_TRUE(got.ends_with(std::string(kUp) + "⠙ Working\n")) << got;
}

TEST(SplitLines, AsTheDisplayShowsThem) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(SplitLines(""), V{});
  EXPECT_EQ(SplitLines("a"), V{"a"});
  EXPECT_EQ(SplitLines("a\r\nb\n"), (V{"a", "b"}));
  // An empty line between two line feeds is kept, unlike the end after a final one.
  EXPECT_EQ(SplitLines("a\n\nb"), (V{"a", "", "b"}));
}

}  // namespace
}  // namespace vivodareze::spinner
