// The program with one extra command, `run probe`, that runs the preamble of
// the service run commands (start line, argument check, lock file, signal
// handler) and then waits for its cancellation. Built for the process tests
// only; the product has no such command.
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "cmd/vivodareze/program.h"
#include "pkg/cmd/base_run.h"

int main(int argc, char** argv) {
  using namespace vivodareze;
  auto program = cmd::vivodareze::NewProgram();
  auto base = std::make_shared<cmd::BaseRunCommand>(cmd::vivodareze::kProjectName, program->logging);
  auto linger = std::make_shared<Duration>();

  cmd::cli::Command& probe = program->root->Find("run")->AddCommand("probe", "Run the preamble and wait");
  probe.SetRun([base, linger](cmd::cli::Command&, const std::vector<std::string>& args) -> Result<void> {
    cmd::RunContext run = base->PreRun("probe", args);
    std::printf("probe running\n");
    std::fflush(stdout);
    run.ctx.Done().Wait();
    std::printf("probe winding down\n");
    std::fflush(stdout);
    // A slow wind-down, so that a second signal finds the run still going.
    std::this_thread::sleep_for(*linger);
    base->Log().Info().Msg("probe stopped");
    run.cancel();
    return Ok();
  });
  base->BindCommand(probe);
  probe.Flags().Duration("linger", linger.get(), Duration(0), "Time to wind down after the cancellation");

  int status = cmd::vivodareze::Main(*program, std::vector<std::string>(argv + 1, argv + argc));
  return status;
}
