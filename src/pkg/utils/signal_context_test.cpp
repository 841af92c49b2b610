#include "pkg/utils/signal_context.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

namespace vivodareze::utils {
namespace {

// Waits (bounded) for a context to end; true when it did.
bool AwaitDone(const Context& ctx) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ctx.IsDone()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs in a child process: the child receives the signal and reports the
// context's error on standard error.
void ReceiveAndReport(int sig, std::vector<int> watched) {
  auto sc = CreateSignalContext(std::move(watched));
  if (sc->Err()) _exit(3);
  ::kill(::getpid(), sig);
  if (!AwaitDone(sc->ctx())) _exit(4);
  if (!Is(sc->ctx().Err(), ErrCanceled)) _exit(5);
  if (sc->Err().Text() != sc->ctx().Err().Text()) _exit(6);
  std::fprintf(stderr, "[%s] signal=%d\n", sc->Err().Text().c_str(), sc->signal().value_or(0));
  _exit(0);
}

TEST(SignalContextDeathTest, InterruptEndsContextWithSignalText) {
  EXPECT_EXIT(ReceiveAndReport(SIGINT, {}), ::testing::ExitedWithCode(0),
              "^\\[context canceled caused by signal 2 \\(interrupt\\)\\] signal=2\n$");
  EXPECT_EXIT(ReceiveAndReport(SIGTERM, {}), ::testing::ExitedWithCode(0),
              "^\\[context canceled caused by signal 15 \\(terminated\\)\\] signal=15\n$");
  EXPECT_EXIT(ReceiveAndReport(SIGUSR1, {SIGUSR1}), ::testing::ExitedWithCode(0),
              "caused by signal 10 \\(user defined signal 1\\)");
}

// The earlier handling is set in the child first: a test started in the
// background by a shell inherits SIGINT ignored, which must be restored as
// such, not replaced by the default.
TEST(SignalContextDeathTest, DestroyingRestoresEarlierHandling) {
  auto child = [](void (*earlier)(int)) {
    ::signal(SIGINT, earlier);
    { auto sc = CreateSignalContext(); }
    struct sigaction sa {};
    ::sigaction(SIGINT, nullptr, &sa);
    if (sa.sa_handler != earlier) _exit(7);
    ::kill(::getpid(), SIGINT);  // the earlier action again
    if (earlier == SIG_IGN) _exit(9);
    std::this_thread::sleep_for(std::chrono::seconds(20));
    _exit(8);
  };
  EXPECT_EXIT(child(SIG_DFL), ::testing::KilledBySignal(SIGINT), "");
  EXPECT_EXIT(child(SIG_IGN), ::testing::ExitedWithCode(9), "");
}

TEST(SignalContext, RunsUntilASignalArrives) {
  auto sc = CreateSignalContext({SIGUSR2});
  EXPECT_FALSE(sc->Err());
  EXPECT_FALSE(sc->ctx().IsDone());
  EXPECT_FALSE(sc->signal());
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
}

}  // namespace
}  // namespace vivodareze::utils
