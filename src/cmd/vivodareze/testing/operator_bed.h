// Operator commands run in the test's process against a fake master on
// 127.0.0.1: what they print, what they log (JSON records) and how they end
// (a fatal record ends the run with its status instead of the process).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "cmd/vivodareze/operator.h"
#include "pkg/cmd/cli/util.h"
#include "platform/httpclient/testing/fake_peer.h"
#include "platform/log/logger.h"
#include "platform/log/writer.h"

namespace vivodareze::cmd::vivodareze::testing {

// 2023-11-14T22:13:20Z, the start of the bed's clock.
inline const Time kNow = Time(seconds(1'700'000'000));

struct Outcome {
  int status = 0;
  std::string out;
  std::string log;
};

class OperatorBed {
 public:
  // A fatal record ended the command.
  struct Exited {
    int code;
  };

  // The fake master answers its endpoint list with itself.
  OperatorBed() {
    auto p = httpclient::testing::FakePeer::Start();
    if (!p) std::abort();
    peer = std::move(*p);
    peer->On("GET", "/_api/endpoints",
             httpclient::testing::Answer::JSON(200, R"({"endpoints":[")" + peer->URL() + R"("]})"));
  }

  // Runs the command line with the console on the manual clock (UTC, not a
  // terminal); `--master.endpoint <peer>` is added unless told otherwise.
  Outcome Run(std::vector<std::string> args, bool with_endpoint = true) {
    Outcome o;
    auto log = std::make_shared<log::MemoryWriter>();
    log::LoggerOptions lo;
    lo.outputs.push_back({log::Format::kJSON, false, log});
    lo.utc = true;
    lo.exit = [](int code) { throw Exited{code}; };
    cmd::cli::ProcessLogging logging;
    logging.cli = log::Logger(std::move(lo));

    std::mutex out_mu;
    spinner::Output console;
    console.out = [&o, &out_mu](std::string_view t) {
      std::lock_guard lock(out_mu);
      o.out += t;
    };
    console.clock = &clock;
    console.local_offset = [](Time) { return 0; };

    cmd::cli::Command root("vivodareze", "");
    AddOperatorCommands(root, logging, console, [](int code) { throw Exited{code}; });
    if (with_endpoint) {
      args.push_back("--master.endpoint");
      args.push_back(peer->URL());
    }
    try {
      auto r = root.Execute(args);
      o.status = r ? 0 : cmd::cli::ExitStatusOf(r.error());
    } catch (const Exited& e) {
      o.status = e.code;
    }
    o.log = log->Text();
    return o;
  }

  // Run on a thread while the clock moves on by half a second whenever both
  // the progress display and the command's own wait (a poll, a retry's
  // pause) are parked on it; `act` runs once, as soon as `ready` says so.
  Outcome RunDriven(std::vector<std::string> args, bool with_endpoint = true,
                    const std::function<bool()>& ready = {}, const std::function<void()>& act = {}) {
    std::atomic<bool> finished{false};
    Outcome o;
    std::jthread run([&] {
      o = Run(std::move(args), with_endpoint);
      finished = true;
    });
    bool acted = !act;
    for (int steps = 0; !finished && steps < 4000; ++steps) {
      if (!acted && ready()) {
        act();
        acted = true;
      }
      if (clock.AwaitTimers(2, milliseconds(20))) clock.Advance(milliseconds(500));
    }
    run.join();
    return o;
  }

  ManualClock clock{kNow};
  std::unique_ptr<httpclient::testing::FakePeer> peer;
};

}  // namespace vivodareze::cmd::vivodareze::testing
