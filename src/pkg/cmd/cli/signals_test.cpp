/*
 * Exercises SignalHandler with real signals sent to the test process itself. The tests cover the
 * order of the callbacks, the signal mask of the starting thread and its later threads, and the
 * limit of one listener per process. Callbacks run on the handler's task, so the tests share
 * atomics with it and poll them.
 */
#include "pkg/cmd/cli/signals.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <thread>

#include <gtest/gtest.h>

namespace vivodareze::cmd::cli {
namespace {

bool WaitFor(const std::atomic<int>& v, int want) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (v.load() < want) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(SignalHandler, FirstSignalCancelsLaterOnesTerminateThenCancel) {
  std::atomic<int> cancels{0}, terminations{0};
  std::atomic<int> order_ok{1};
  // Declared after the atomics, so its destructor joins the task before they go away.
  SignalHandler h;
  h.CancelFn = [&] { cancels++; };
  h.OnTerminationFunc = [&] {
    if (cancels.load() != 1) order_ok = 0;  // termination comes before the second cancel
    terminations++;
  };
  ASSERT_TRUE(h.Start());
  testing::internal::CaptureStdout();
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  // The second signal must wait for this: one arriving while the first is still pending would be
  // dropped.
  ASSERT_TRUE(WaitFor(cancels, 1));
  EXPECT_EQ(terminations.load(), 0);
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_TRUE(WaitFor(terminations, 1));
  ASSERT_TRUE(WaitFor(cancels, 2));
  EXPECT_EQ(order_ok.load(), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Received signal: interrupt\nReceived signal: terminated\n");
}

bool Blocks(int signo) {
  sigset_t current;
  // With a null new set the call changes nothing and only reads the current mask.
  pthread_sigmask(SIG_BLOCK, nullptr, &current);
  return sigismember(&current, signo) == 1;
}

// The signals go to the handler's task, never to the thread that started it
// or to threads started after it, whatever those are busy with.
TEST(SignalHandler, StartingThreadAndItsLaterThreadsNoLongerReceiveTheSignals) {
  ASSERT_FALSE(Blocks(SIGINT));
  {
    SignalHandler h;
    ASSERT_TRUE(h.Start());
    EXPECT_TRUE(Blocks(SIGINT));
    EXPECT_TRUE(Blocks(SIGTERM));
    bool later_blocks = false;
    std::thread([&] { later_blocks = Blocks(SIGINT) && Blocks(SIGTERM); }).join();
    EXPECT_TRUE(later_blocks);
  }
  EXPECT_FALSE(Blocks(SIGINT)) << "the old mask is back once the handler stops";
  EXPECT_FALSE(Blocks(SIGTERM));
}

TEST(SignalHandler, OnlyOneListensAtATime) {
  SignalHandler a;
  ASSERT_TRUE(a.Start());
  SignalHandler b;
  // The refused handler holds no state, so its destructor leaves the first one listening.
  EXPECT_FALSE(b.Start());
}

}  // namespace
}  // namespace vivodareze::cmd::cli
