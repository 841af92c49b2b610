/*
 * Checks how the run flags get their values: secret file against direct secret, and command line
 * against environment. Each case binds a BaseRunCommand to a small command tree, executes an
 * argument list through it and reads the accessors. The fatal paths run in a child process,
 * because they end it.
 */
#include "pkg/cmd/base_run.h"

#include <cstdlib>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vivodareze::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Member order matters: base keeps a reference to logging, and cmd points to a child owned by
// root. The run is set before binding, which wraps it. Binding happens in the constructor, so a
// test must set environment defaults before it creates the fixture.
struct RunCommandFixture {
  cli::ProcessLogging logging;
  BaseRunCommand base{"vivodareze", logging};
  cli::Command root{"vivodareze", ""};
  cli::Command* cmd;
  RunCommandFixture() {
    cmd = &root.AddCommand("master", "Run");
    cmd->SetRun([](cli::Command&, const std::vector<std::string>&) -> Result<void> { return Ok(); });
    base.BindCommand(*cmd);
  }
};

std::string TempFile(const std::string& content) {
  std::string path = ::testing::TempDir() + "vz_secret_XXXXXX";
  // mkstemp replaces the six X characters in place, so path holds the real name afterwards. The
  // caller removes the file.
  int fd = ::mkstemp(path.data());
  ::close(fd);
  std::ofstream(path) << content;
  return path;
}

TEST(BaseRunCommand, SecretFileWinsAndIsTrimmed) {
  std::string file = TempFile("  s3cret\n");
  RunCommandFixture f;
  ASSERT_TRUE(f.root.Execute({"master", "--master.jwtSecret=direct", "--master.jwt-secret", file}));
  f.base.MustVerifyRunFlags();
  EXPECT_EQ(f.base.MasterJWTSecret(), "s3cret");
  ::unlink(file.c_str());
}

TEST(BaseRunCommand, MissingSecretEndsTheProcess) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  std::vector<Case> cases = {
      {{"master"}, "Missing --master.jwt-secret"},
      {{"master", "--master.jwt-secret=/nonexistent/secret"}, "Failed to read master JWT secret from /nonexistent/secret"},
  };
  for (const auto& c : cases) {
    // The logger writes to standard error, where the death test looks for the message. Exit codes
    // tell the outcomes apart: 1 is the expected fatal line, 3 a parsing failure, and 0 means that
    // verification let the missing secret pass.
    EXPECT_EXIT(
        {
          cli::ProcessLogging logging;
          logging.cli = log::Logger(log::LoggerOptions{{log::Output{log::Format::kConsole, false, log::StderrWriter()}}});
          BaseRunCommand base("vivodareze", logging);
          cli::Command root("vivodareze", "");
          cli::Command& cmd = root.AddCommand("master", "Run");
          cmd.SetRun([](cli::Command&, const std::vector<std::string>&) -> Result<void> { return Ok(); });
          base.BindCommand(cmd);
          if (!root.Execute(c.args)) std::exit(3);
          base.MustVerifyRunFlags();
          std::exit(0);
        },
        ::testing::ExitedWithCode(1), c.message);
  }
}

TEST(BaseRunCommand, EnvironmentDefaultsAndTheirPrecedence) {
  ::setenv("MONITORING_TOKEN", "plain-token", 1);
  ::setenv("DEBUG_PROFILE", "yes", 1);
  {
    RunCommandFixture f;
    ASSERT_TRUE(f.root.Execute({"master"}));
    EXPECT_EQ(f.base.MonitoringBearerToken(), "plain-token");
    // A value that is no bool leaves the fallback false in place.
    EXPECT_FALSE(f.base.DebugProfile()) << "yes is no bool value";
    EXPECT_THAT(f.cmd->UsageString(), Not(HasSubstr("plain-token")));
  }
  ::setenv("VIVODAREZE_MONITORING_TOKEN", "prefixed-token", 1);
  ::setenv("DEBUG_PROFILE", "1", 1);
  {
    RunCommandFixture f;
    // Set on the root, this pre-run is inherited by master and runs after parsing. It receives the
    // selected command, so AllFlags includes the flags bound to master. The prefixed variable then
    // replaces the default taken from MONITORING_TOKEN.
    f.root.SetPersistentPreRun([](cli::Command& c, const std::vector<std::string>&) -> Result<void> {
      cli::SetFlagValuesFromEnv(c.AllFlags());
      return Ok();
    });
    ASSERT_TRUE(f.root.Execute({"master"}));
    EXPECT_EQ(f.base.MonitoringBearerToken(), "prefixed-token");
    EXPECT_TRUE(f.base.DebugProfile());
  }
  {
    RunCommandFixture f;
    f.root.SetPersistentPreRun([](cli::Command& c, const std::vector<std::string>&) -> Result<void> {
      cli::SetFlagValuesFromEnv(c.AllFlags());
      return Ok();
    });
    // Both variables are still set here, so this shows that a value on the command line beats the
    // two of them.
    ASSERT_TRUE(f.root.Execute({"master", "--monitoring.token=flag-token"}));
    EXPECT_EQ(f.base.MonitoringBearerToken(), "flag-token");
  }
  ::unsetenv("MONITORING_TOKEN");
  ::unsetenv("VIVODAREZE_MONITORING_TOKEN");
  ::unsetenv("DEBUG_PROFILE");
}

}  // namespace
}  // namespace vivodareze::cmd
