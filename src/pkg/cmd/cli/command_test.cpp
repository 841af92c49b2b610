#include "pkg/cmd/cli/command.h"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vivodareze::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A small tree: root (persistent flags) > run > leaf, and a group "get".
struct Tree {
  bool version = false;
  bool color = true;
  std::vector<std::string> levels;
  int port = 0;
  Duration timeout{};
  std::string token;
  std::string old_secret;
  std::vector<std::string> ran;
  std::vector<std::string> leaf_args;

  Command root{"prog", "Root"};

  Tree() {
    root.PersistentFlags().Bool("version", &version, false, "Show version");
    root.PersistentFlags().Bool("log.color", &color, true, "Colours");
    root.PersistentFlags().StringList("log.level", &levels, {"info"}, "Levels");
    root.SetPersistentPreRun([this](Command& cmd, const std::vector<std::string>&) -> Result<void> {
      SetFlagValuesFromEnv(cmd.AllFlags());
      ran.push_back("pre:" + cmd.Name());
      return Ok();
    });
    root.SetGroupRun([this](Command& cmd, const std::vector<std::string>&) -> Result<void> {
      ran.push_back("usage:" + cmd.Name());
      return Ok();
    });
    auto& run = root.AddCommand("run", "Run things");
    auto& leaf = run.AddCommand("leaf", "A leaf");
    leaf.Flags().Int("server.port", &port, 8629, "Port to listen on");
    leaf.Flags().Duration("wait-time", &timeout, std::chrono::hours(6), "How long");
    leaf.Flags().String("monitoring.token", &token, "from-env-secret", "Token").HideDefault();
    leaf.Flags().String("master.jwtSecret", &old_secret, "", "Old").MarkDeprecated("Use master.jwt-secret instead");
    leaf.SetRun([this](Command&, const std::vector<std::string>& args) -> Result<void> {
      ran.push_back("run:leaf");
      leaf_args = args;
      return Ok();
    });
    root.AddCommand("get", "");
  }
};

class EnvGuard {
 public:
  explicit EnvGuard(std::vector<std::pair<std::string, std::string>> vars) : vars_(std::move(vars)) {
    for (auto& [k, v] : vars_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~EnvGuard() {
    for (auto& [k, v] : vars_) ::unsetenv(k.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::string>> vars_;
};

TEST(CommandExecute, DispatchesToTheSelectedCommandAfterThePreRun) {
  Tree t;
  ASSERT_TRUE(t.root.Execute({"run", "leaf", "x", "--server.port=9000", "y", "--log.level", "debug"}));
  EXPECT_THAT(t.ran, ElementsAre("pre:leaf", "run:leaf"));
  EXPECT_THAT(t.leaf_args, ElementsAre("x", "y"));
  EXPECT_EQ(t.port, 9000);
  EXPECT_THAT(t.levels, ElementsAre("debug"));
}

TEST(CommandExecute, GroupsAndTheRootRunTheGroupRun) {
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"get"}, {"run"}}) {
    Tree t;
    ASSERT_TRUE(t.root.Execute(args));
    ASSERT_EQ(t.ran.size(), 2u);
    EXPECT_EQ(t.ran[1].rfind("usage:", 0), 0u);
  }
}

TEST(CommandExecute, CommandLineErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  std::vector<Case> cases = {
      {{"run", "leaf", "--bogus"}, "--bogus"},
      {{"nosuchcommand"}, "nosuchcommand"},
      {{"run", "leaf", "--server.port=abc"}, "invalid argument \"abc\" for \"--server.port\" flag"},
      {{"run", "leaf", "--version=maybe"}, "invalid argument \"maybe\" for \"--version\" flag"},
      {{"run", "leaf", "--wait-time=5"}, "invalid argument \"5\" for \"--wait-time\" flag"},
      {{"run", "leaf", "--server.port"}, "server.port"},
  };
  for (const auto& c : cases) {
    Tree t;
    testing::internal::CaptureStderr();
    auto r = t.root.Execute(c.args);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r) << c.want;
    EXPECT_THAT(r.error().Text(), HasSubstr(c.want));
    EXPECT_EQ(err, "Error: " + r.error().Text() + "\n");
    EXPECT_TRUE(t.ran.empty()) << "nothing runs after a command-line error";
  }
}

TEST(CommandExecute, BoolAndListFlagValues) {
  Tree t;
  ASSERT_TRUE(t.root.Execute({"run", "leaf", "--log.color=false", "--version", "--log.level=a,b", "--log.level", "c"}));
  EXPECT_FALSE(t.color);
  EXPECT_TRUE(t.version);
  EXPECT_THAT(t.levels, ElementsAre("a", "b", "c"));  // the default is replaced, later values append
}

TEST(CommandExecute, RunErrorIsPrintedAndReturned) {
  Command root{"prog", ""};
  root.AddCommand("fail", "").SetRun([](Command&, const std::vector<std::string>&) -> Result<void> {
    return Failure(New("--directory is required"));
  });
  testing::internal::CaptureStderr();
  auto r = root.Execute({"fail"});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: --directory is required\n");
  EXPECT_FALSE(r);
}

TEST(EnvironmentRule, CommandLineWinsEmptyAndRefusedValuesAreIgnored) {
  EnvGuard env({{"VIVODAREZE_SERVER_PORT", "7000"},
                {"VIVODAREZE_LOG_LEVEL", "debug,server.requests=debug"},
                {"VIVODAREZE_LOG_COLOR", ""},
                {"VIVODAREZE_WAIT_TIME", "not-a-duration"},
                {"VIVODAREZE_MONITORING_TOKEN", "env-token"}});
  {
    Tree t;
    ASSERT_TRUE(t.root.Execute({"run", "leaf"}));
    EXPECT_EQ(t.port, 7000);
    EXPECT_THAT(t.levels, ElementsAre("debug", "server.requests=debug"));
    EXPECT_TRUE(t.color) << "an empty variable leaves the default";
    EXPECT_EQ(t.timeout, std::chrono::hours(6)) << "a refused value is ignored";
    EXPECT_EQ(t.token, "env-token");
  }
  {
    Tree t;
    ASSERT_TRUE(t.root.Execute({"run", "leaf", "--server.port=9000", "--monitoring.token=cli"}));
    EXPECT_EQ(t.port, 9000);
    EXPECT_EQ(t.token, "cli");
  }
}

TEST(EnvironmentRule, VariableNames) {
  EXPECT_EQ(EnvVarName("log.time-format"), "VIVODAREZE_LOG_TIME_FORMAT");
  EXPECT_EQ(EnvVarName("master.jwtSecret"), "VIVODAREZE_MASTER_JWTSECRET");
  EXPECT_EQ(EnvVarName("pid-file"), "VIVODAREZE_PID_FILE");
}

TEST(CommandExecute, DeprecatedFlagPrintsItsNoticeAndIsHidden) {
  Tree t;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(t.root.Execute({"run", "leaf", "--master.jwtSecret=s"}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Flag --master.jwtSecret has been deprecated, Use master.jwt-secret instead\n");
  EXPECT_EQ(t.old_secret, "s");

  Tree u;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(u.root.Execute({"run", "leaf", "--help"}));
  std::string help = testing::internal::GetCapturedStdout();
  EXPECT_THAT(help, HasSubstr("--server.port int"));
  EXPECT_THAT(help, HasSubstr("(default 8629)"));
  EXPECT_THAT(help, HasSubstr("(default 6h0m0s)"));
  EXPECT_THAT(help, HasSubstr("Global Flags:"));
  EXPECT_THAT(help, ::testing::Not(HasSubstr("jwtSecret")));
  EXPECT_THAT(help, ::testing::Not(HasSubstr("from-env-secret")));
  EXPECT_TRUE(u.ran.empty());
}

TEST(ParseDuration, Values) {
  struct Case {
    std::string text;
    std::optional<Duration> want;
  };
  std::vector<Case> cases = {
      {"0", Duration(0)},
      {"6h", std::chrono::hours(6)},
      {"1h30m", std::chrono::minutes(90)},
      {"1.5s", std::chrono::milliseconds(1500)},
      {"300ms", std::chrono::milliseconds(300)},
      {"-2m", -std::chrono::minutes(2)},
      {"10us", std::chrono::microseconds(10)},
      {"5", std::nullopt},
      {"", std::nullopt},
      {"h", std::nullopt},
      {"3x", std::nullopt},
      {"1.s", std::chrono::seconds(1)},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

TEST(FlagSet, IntListRejectsANonNumberAndKeepsItsValue) {
  FlagSet fs;
  std::vector<int> shards;
  Flag& f = fs.IntList("shard", &shards, {}, "Filter on shard");
  ASSERT_TRUE(f.Set("1,2"));
  EXPECT_FALSE(f.Set("3,x"));
  EXPECT_THAT(shards, ElementsAre(1, 2));
  ASSERT_TRUE(f.Set("3"));
  EXPECT_THAT(shards, ElementsAre(1, 2, 3));
}

}  // namespace
}  // namespace vivodareze::cli
