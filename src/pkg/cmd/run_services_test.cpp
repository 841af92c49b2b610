/*
 * Runs RunServices on its own thread with a manual clock and a logger whose exit is only recorded,
 * so that a test can watch a run that would end the process. The three tests cover a failure with
 * a service that will not stop, a failure with one that does, and a plain cancellation. The events
 * exited and returned tell a fatal end from a normal return.
 */
#include "pkg/cmd/run_services.h"

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/log/writer.h"
#include "platform/runtime/testing/eventually.h"

namespace vivodareze::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using runtime::testing::Eventually;

const Error kBindError = New("listen tcp 127.0.0.1:8629: bind: address already in use");

// A run command whose fatal line is recorded instead of ending the process,
// and RunServices on a thread of its own, on a manual clock.
struct ServicesRun {
  std::shared_ptr<log::MemoryWriter> lines = std::make_shared<log::MemoryWriter>();
  std::atomic<int> exit_code{-1};
  Event exited;
  cli::ProcessLogging logging;
  std::unique_ptr<BaseCommand> command;
  ManualClock clock;
  CancelContext cc = WithCancel(Context::Background());
  std::atomic<bool> cancelled{false};
  Event returned;
  std::thread thread;

  ServicesRun() {
    logging.cli = log::Logger(log::LoggerOptions{.outputs = {log::Output{.writer = lines}}, .exit = [this](int code) {
      // The code is stored before the event fires, so a test that has seen exited reads the final
      // value. The hook then returns, and RunServices goes on past its fatal line.
      exit_code = code;
      exited.Fire();
    }});
    command = std::make_unique<BaseCommand>("vivodareze", logging);
  }
  ~ServicesRun() {
    if (thread.joinable()) thread.join();
  }

  void Start(std::function<void(const Context&, ServiceGroup&)> start) {
    RunContext run{cc.ctx, [this] {
                     // The flag records only a cancel made by RunServices; a test that calls
                     // cc.cancel() directly leaves it false.
                     cancelled = true;
                     cc.cancel();
                   }};
    thread = std::thread([this, run, start = std::move(start)] {
      RunServices(*command, run, "Failed to run master services", start, clock);
      returned.Fire();
    });
  }
};

TEST(RunServices, AFailedServiceEndsTheProcessSoonAlthoughAnotherIgnoresTheCancellation) {
  ServicesRun r;
  Event release;  // the stubborn service ends only when the test lets it
  // Declared after r and so destroyed before it: the service is released before r's destructor
  // joins the thread, even when an assertion ends the test early.
  Defer let_go([&] { release.Fire(); });
  r.Start([&](const Context&, ServiceGroup& group) {
    group.Go([release](const Context&) -> Result<void> {
      release.Wait();
      return Failure(Errorf("context canceled"));
    });
    group.Go([](const Context&) -> Result<void> { return Failure(kBindError); });
  });
  // The others get a moment to end; until it has passed, nothing ends.
  ASSERT_TRUE(r.clock.AwaitTimers(1)) << "no wait for the other services";
  // Time stands still on the manual clock, so the grace period cannot pass before Advance.
  EXPECT_FALSE(r.exited.Fired());
  r.clock.Advance(kStopAfterFailure);
  ASSERT_TRUE(Eventually([&] { return r.exited.Fired(); }));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.lines->Text(), HasSubstr("ending without them"));
  EXPECT_THAT(r.lines->Text(), HasSubstr("Failed to run master services"));
  EXPECT_THAT(r.lines->Text(), HasSubstr("address already in use"));
  EXPECT_FALSE(r.returned.Fired());  // still waiting for the stubborn one: only a real exit ends it
}

TEST(RunServices, WhenTheOthersEndOnTheCancellationTheFatalLineComesAtOnce) {
  ServicesRun r;
  r.Start([&](const Context& ctx, ServiceGroup& group) {
    group.Go([ctx](const Context&) -> Result<void> {
      ctx.Done().Wait();
      return Failure(ctx.Err());
    });
    group.Go([](const Context&) -> Result<void> { return Failure(kBindError); });
  });
  // Nobody advances the clock here, so a return shows that the run did not need the grace period
  // to pass.
  ASSERT_TRUE(Eventually([&] { return r.returned.Fired(); }));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.lines->Text(), Not(HasSubstr("ending without them")));
  EXPECT_THAT(r.lines->Text(), HasSubstr("address already in use"));
  EXPECT_TRUE(r.cancelled);
}

TEST(RunServices, ACancelledRunIsAnOrderlyStop) {
  ServicesRun r;
  r.Start([&](const Context& ctx, ServiceGroup& group) {
    for (int i = 0; i < 2; ++i) {
      group.Go([ctx](const Context&) -> Result<void> {
        ctx.Done().Wait();
        return Failure(ctx.Err());
      });
    }
  });
  // This cancels the parent context without setting r.cancelled, so the last check proves that
  // RunServices made its own call.
  r.cc.cancel();
  ASSERT_TRUE(Eventually([&] { return r.returned.Fired(); }));
  EXPECT_FALSE(r.exited.Fired());
  // The grace timer belongs to the failure path, which a cancellation does not take.
  EXPECT_EQ(r.clock.PendingTimers(), 0u);
  EXPECT_TRUE(r.cancelled);
}

}  // namespace
}  // namespace vivodareze::cmd
