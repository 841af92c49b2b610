/*
 * Checks the parts of the worker command that run without a master: how a DB-server endpoint is
 * parsed and how the trace log is opened. The trace tests pass real flag texts through the
 * command-line parser and then call the method under test directly, so no worker is started.
 */
#include "pkg/cmd/worker.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vivodareze::cmd {
namespace {

TEST(ParseDBServerAffinity, SchemesAreMappedAndOnlyTheServerIsKept) {
  struct Case {
    const char* endpoint;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"tcp://10.0.0.7:8530", "http://10.0.0.7:8530"},
      {"ssl://db1.example:8530", "https://db1.example:8530"},
      {"http://db1.example:8530/_db/x?y=1", "http://db1.example:8530"},
      {"https://[::1]:8530", "https://[::1]:8530"},
      {"tcp://:8530", nullptr},
      {"not an endpoint", nullptr},
  };
  for (const Case& c : cases) {
    auto got = ParseDBServerAffinity(c.endpoint);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.endpoint;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.endpoint << ": " << got.error().Text();
    // The outer check means that parsing succeeded, this inner one that a URL came out of it. An
    // empty endpoint passes the first and not the second.
    ASSERT_TRUE(got->has_value()) << c.endpoint;
    EXPECT_EQ((*got)->String(), c.want) << c.endpoint;
  }
  auto none = ParseDBServerAffinity("");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

// The worker command with its flags parsed from args.
struct WorkerFixture {
  // The order of these members matters: the worker is constructed with the logging, and the
  // commands in `root` hold flags that point into the worker, so they are declared after it and
  // destroyed before it.
  cli::ProcessLogging logging;
  RunWorkerCommand worker{"vivodareze", logging};
  cli::Command root{"vivodareze", ""};
  explicit WorkerFixture(std::vector<std::string> args) {
    logging.cli = log::Logger(log::LoggerOptions{{log::Output{log::Format::kConsole, false, log::StderrWriter()}}});
    cli::Command& cmd = root.AddCommand("worker", "Run");
    // An empty run function lets Execute parse the flags without starting services.
    cmd.SetRun([](cli::Command&, const std::vector<std::string>&) -> Result<void> { return Ok(); });
    worker.BindCommand(cmd);
    // The root command expects the subcommand's name ahead of its flags.
    args.insert(args.begin(), "worker");
    EXPECT_TRUE(root.Execute(args));
  }
};

TEST(RunWorkerTraceFile, MissingDirectoriesAreMadeAndMessagesAppended) {
  std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "vz_trace_test";
  // Leftovers of an earlier run would hide a missing mkdir or add lines to the file.
  std::filesystem::remove_all(dir);
  std::string file = (dir / "a" / "b" / "trace.log").string();
  // The first pass has to make "a" and "a/b"; the second finds them and the file in place. Both
  // lines in the final text show that reopening appends rather than truncates.
  for (int run = 0; run < 2; ++run) {
    WorkerFixture f({"--mq.tracefile=" + file});
    auto plog = f.worker.mustCreatePublisherLog();
    plog->RecordMessage("topic-" + std::to_string(run), "{}");
    ASSERT_TRUE(plog->Close());
  }
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "topic-0: {}\ntopic-1: {}\n");
  std::filesystem::remove_all(dir);

  // Without the flag no file is made.
  WorkerFixture none({});
  auto plog = none.worker.mustCreatePublisherLog();
  plog->RecordMessage("topic", "{}");
  EXPECT_TRUE(plog->Close());
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(RunWorkerTraceFile, AFileThatCannotBeOpenedEndsTheProcess) {
  std::string dir = ::testing::TempDir();
  // The statement runs in a child process, as a fatal log line would end the test program. A
  // directory given as the file makes the open fail; if it did not, the exit with 0 would miss the
  // expected status 1.
  EXPECT_EXIT(
      {
        WorkerFixture f({"--mq.tracefile=" + dir});
        (void)f.worker.mustCreatePublisherLog();
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "Failed to open publisher trace file");
}

}  // namespace
}  // namespace vivodareze::cmd
