/*
 * Exercises the lock file on a real path in a fresh temporary directory, first through the free
 * functions and then through BaseCommand, which adds the stale-file warnings and the release after
 * a run. A competing process is played by a second open file description, because flock ties a
 * lock to the description and not to the process. The lock is process-wide state, so a test has to
 * give it back before the next one starts. The fixture does that in TearDown, while the last test
 * relies on the command itself.
 */
#include "pkg/cmd/process_lock.h"

#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/cmd/base.h"
#include "pkg/cmd/cli/util.h"
#include "platform/log/writer.h"

namespace vivodareze::cmd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class ProcessLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "vz_lock_XXXXXX";
    // mkdtemp replaces the six X characters in place, so path_ can be built only after this call.
    ASSERT_NE(::mkdtemp(dir_.data()), nullptr);
    path_ = dir_ + "/run.pid";
  }
  void TearDown() override {
    // A test that stopped at a failed assertion may still hold the lock, which would make the next
    // test's attempt fail. The file must also be gone before rmdir, which removes only empty
    // directories.
    ReleaseProcessIDFile();
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  void Write(const std::string& content) {
    FILE* f = std::fopen(path_.c_str(), "w");
    std::fputs(content.c_str(), f);
    std::fclose(f);
  }
  std::string Read() {
    auto r = cli::ReadFile(path_);
    // Any read error gives "<missing>", not just an absent file.
    return r ? *r : "<missing>";
  }

  std::string dir_, path_;
};

TEST_F(ProcessLockTest, HolderWritesItsPidAndReleaseRemovesTheFile) {
  // The old content is longer than a process ID, so the exact comparison below would show leftover
  // bytes if the file were not truncated.
  Write("4711\nmore text that is longer than a pid\n");
  ASSERT_FALSE(TryLockProcessIDFile(path_));
  EXPECT_EQ(Read(), std::to_string(::getpid()));
  EXPECT_TRUE(HoldsProcessIDFile());

  ProcessIDFileRelease first = ReleaseProcessIDFile();
  EXPECT_TRUE(first.held);
  EXPECT_FALSE(first.remove_error);
  EXPECT_EQ(Read(), "<missing>");
  EXPECT_FALSE(ReleaseProcessIDFile().held) << "the release happens once";
}

TEST_F(ProcessLockTest, ASecondHolderFailsAndLeavesTheFileAlone) {
  // Another open file description holding the lock stands for another process.
  Write("12345");
  int other = ::open(path_.c_str(), O_RDONLY);
  ASSERT_GE(other, 0);
  // LOCK_NB makes a conflict an immediate error instead of a blocked test.
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);

  Error err = TryLockProcessIDFile(path_);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), ::testing::StartsWith("process is running with the PID: 12345: "));
  EXPECT_EQ(Read(), "12345");
  EXPECT_FALSE(HoldsProcessIDFile());
  ::close(other);

  // Closing the only descriptor of the other description dropped its lock, though the file with
  // "12345" is still there.
  ASSERT_FALSE(TryLockProcessIDFile(path_)) << "the lock is free once its holder is gone";
  EXPECT_EQ(Read(), std::to_string(::getpid()));
}

TEST_F(ProcessLockTest, EmptyNameTakesNoLockAndBadPathsFail) {
  EXPECT_FALSE(TryLockProcessIDFile(""));
  EXPECT_FALSE(HoldsProcessIDFile());
  // The parent directory does not exist, so the open fails even for a call that may create the
  // file.
  Error err = TryLockProcessIDFile(dir_ + "/missing/run.pid");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("can not open the file: " + dir_ + "/missing/run.pid: "));
}

// The base command's view: stale content and the warnings about it.
struct Logged {
  std::shared_ptr<log::MemoryWriter> writer = std::make_shared<log::MemoryWriter>();
  cli::ProcessLogging logging;
  Logged() {
    log::LoggerOptions options;
    options.outputs.push_back(log::Output{log::Format::kConsole, false, writer});
    logging.cli = log::Logger(options);
  }
};

TEST_F(ProcessLockTest, StaleFileWarnings) {
  struct Case {
    std::optional<std::string> content;  // none: no file
    std::string warning;                 // empty: no warning
  };
  // Blanks and a line end around the number are accepted, and so is a sign: " -5 " is reported as
  // -5. Empty, non-numeric and sixteen-digit contents still warn, but without a PID.
  std::vector<Case> cases = {
      {"4711\n", "The lockfile existed for the stale process with PID 4711"},
      {" -5 ", "The lockfile existed for the stale process with PID -5"},
      {"", "The lockfile existed for the stale process"},
      {"pid", "The lockfile existed for the stale process"},
      {"1234567890123456", "The lockfile existed for the stale process"},
      {std::nullopt, ""},
  };
  for (const auto& c : cases) {
    ::unlink(path_.c_str());
    // An empty string writes an empty file, which warns; nullopt leaves no file, which does not.
    if (c.content) Write(*c.content);
    Logged logged;
    BaseCommand base("vivodareze", logged.logging);
    cli::Command command("probe", "");
    base.BindCommand(command);
    ASSERT_TRUE(command.Flags().Lookup("pid-file")->Set(path_));
    ASSERT_FALSE(base.TryLockProcessIDFile());
    auto lines = logged.writer->Lines();
    if (c.warning.empty()) {
      EXPECT_THAT(lines, IsEmpty());
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.warning;
      EXPECT_THAT(lines[0], ::testing::EndsWith(c.warning));
    }
    EXPECT_EQ(Read(), std::to_string(::getpid()));
    // The next case locks the same path, so the lock has to be released within the loop.
    base.RemoveLockFile();
    EXPECT_EQ(Read(), "<missing>");
  }
}

TEST(BaseCommand, RunWrapperReleasesTheLockWhenTheRunReturns) {
  std::string dir = ::testing::TempDir() + "vz_lock_XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  std::string path = dir + "/run.pid";
  Logged logged;
  BaseCommand base("vivodareze", logged.logging);
  cli::Command root("prog", "");
  cli::Command& probe = root.AddCommand("probe", "");
  bool held_during_run = false;
  probe.SetRun([&](cli::Command&, const std::vector<std::string>&) -> Result<void> {
    EXPECT_FALSE(base.TryLockProcessIDFile());
    held_during_run = HoldsProcessIDFile();
    // The run fails on purpose: the lock must be released on the error path too.
    return Failure(New("run failed"));
  });
  base.BindCommand(probe);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(root.Execute({"probe", "--pid-file", path}));
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(held_during_run);
  EXPECT_FALSE(HoldsProcessIDFile());
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace vivodareze::cmd
