/*
 * Exercises the command tree, the flag types, the environment rule and the duration parser through
 * their public calls. Most tests build a fresh Tree, pass Execute the words of a command line,
 * then check three things: the variables the flags write to, the log of callbacks that ran, and
 * the text printed. A new Tree per case matters because flags remember that they were set and list
 * flags append to earlier values. Output is captured around Execute, since errors, notices and
 * help go straight to stderr or stdout.
 */
#include "pkg/cmd/cli/command.h"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vivodareze::cmd::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A small tree: root (persistent flags) > run > leaf, and a group "get".
struct Tree {
  // Targets of the flags registered in the constructor. Registration stores the flag's default in
  // its target, so the defaults given there replace these initial values.
  bool version = false;
  bool color = true;
  std::vector<std::string> levels;
  int port = 0;
  Duration timeout{};
  std::string token;
  std::string old_secret;
  std::string file;
  // Call log in order of execution: "pre:", "usage:" or "run:" followed by a command name. An
  // empty log proves that no callback was reached.
  std::vector<std::string> ran;
  std::vector<std::string> leaf_args;

  // The flags and callbacks of the tree point back into this object, so a Tree has to stay where
  // it was constructed; copying or moving it would leave them aimed at the old one.
  Command root{"prog", "Root"};

  Tree() {
    root.PersistentFlags().Bool("version", &version, false, "Show version");
    root.PersistentFlags().Bool("log.color", &color, true, "Colours");
    root.PersistentFlags().StringList("log.level", &levels, {"info"}, "Levels");
    // Reads the environment in the pre-run because the command line has been parsed by then.
    // SetFlagValuesFromEnv skips flags that are already set, which is how the command line wins.
    root.SetPersistentPreRun([this](Command& cmd, const std::vector<std::string>&) -> Result<void> {
      SetFlagValuesFromEnv(cmd.AllFlags());
      ran.push_back("pre:" + cmd.Name());
      return Ok();
    });
    // Stands in for printing usage, so that a test can see which command without a run function
    // was selected.
    root.SetGroupRun([this](Command& cmd, const std::vector<std::string>&) -> Result<void> {
      ran.push_back("usage:" + cmd.Name());
      return Ok();
    });
    auto& run = root.AddCommand("run", "Run things");
    auto& leaf = run.AddCommand("leaf", "A leaf");
    leaf.Flags().Int("server.port", &port, 8629, "Port to listen on");
    leaf.Flags().Duration("wait-time", &timeout, std::chrono::hours(6), "How long");
    // The default is a recognisable text so that the help test can assert that HideDefault keeps
    // it out of the output.
    leaf.Flags().String("monitoring.token", &token, "from-env-secret", "Token").HideDefault();
    leaf.Flags().String("master.jwtSecret", &old_secret, "", "Old").MarkDeprecated("Use master.jwt-secret instead");
    leaf.Flags().String("log.file", &file, "default.log", "File");
    leaf.SetRun([this](Command&, const std::vector<std::string>& args) -> Result<void> {
      ran.push_back("run:leaf");
      leaf_args = args;
      return Ok();
    });
    auto& get = root.AddCommand("get", "");
    get.AddCommand("status", "Show status").SetRun([this](Command&, const std::vector<std::string>&) -> Result<void> {
      ran.push_back("run:status");
      return Ok();
    });
  }
};

// Sets environment variables for the length of a scope. The destructor unsets them instead of
// putting back earlier values, so the names used should not be ones the surrounding process
// depends on.
class EnvGuard {
 public:
  explicit EnvGuard(std::vector<std::pair<std::string, std::string>> vars) : vars_(std::move(vars)) {
    // The last argument 1 overwrites a variable that is already set, so the test sees its own
    // value whatever the caller's environment holds.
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
  // Mixes both flag forms with arguments: "--server.port=9000" carries its value, while
  // "--log.level" takes the next word, "debug". Only "x" and "y" are left over as arguments.
  ASSERT_TRUE(t.root.Execute({"run", "leaf", "x", "--server.port=9000", "y", "--log.level", "debug"}));
  EXPECT_THAT(t.ran, ElementsAre("pre:leaf", "run:leaf"));
  EXPECT_THAT(t.leaf_args, ElementsAre("x", "y"));
  EXPECT_EQ(t.port, 9000);
  EXPECT_THAT(t.levels, ElementsAre("debug"));
}

TEST(CommandExecute, GroupsAndTheRootRunTheGroupRun) {
  // The explicit type of the first element fixes the type of the list, so that {"get"} and {"run"}
  // convert to vectors of words. The empty vector selects the root itself.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"get"}, {"run"}}) {
    Tree t;
    ASSERT_TRUE(t.root.Execute(args));
    ASSERT_EQ(t.ran.size(), 2u);
    // rfind with position 0 can only match at the start, so a result of 0 means the entry begins
    // with "usage:". Entry 0 is the pre-run, which comes first for groups too.
    EXPECT_EQ(t.ran[1].rfind("usage:", 0), 0u);
  }
}

TEST(CommandExecute, CommandLineErrors) {
  struct Case {
    std::vector<std::string> args;
    // Matched as a substring, so a case may leave out the cause or the help hint when it is not
    // what the case is about.
    std::string want;
  };
  // Each error is one line that names the flag or command and the help to read.
  std::vector<Case> cases = {
      {{"run", "leaf", "--bogus"}, "unknown flag: --bogus (see 'prog run leaf --help')"},
      {{"run", "--bogus=1", "leaf"}, "unknown flag: --bogus (see 'prog run leaf --help')"},
      {{"nosuchcommand"}, "unknown command \"nosuchcommand\" for \"prog\" (see 'prog --help')"},
      {{"get", "stauts"}, "unknown command \"stauts\" for \"prog get\"; did you mean \"status\"? (see 'prog get --help')"},
      {{"rn", "leaf"}, "unknown command \"rn\" for \"prog\"; did you mean \"run\"? (see 'prog --help')"},
      {{"run", "leaf", "--server.port=abc"},
       "invalid argument \"abc\" for \"--server.port\" flag: \"abc\" is not an integer (see 'prog run leaf --help')"},
      {{"run", "leaf", "--version=maybe"}, "invalid argument \"maybe\" for \"--version\" flag"},
      {{"run", "leaf", "--wait-time=5"}, "invalid argument \"5\" for \"--wait-time\" flag"},
      {{"run", "leaf", "--server.port"}, "flag needs an argument: --server.port (see 'prog run leaf --help')"},
      {{"run", "leaf", "--log.level"}, "flag needs an argument: --log.level (see 'prog run leaf --help')"},
  };
  // The second case puts the bad flag before "leaf" and still expects the hint for 'prog run
  // leaf': the command is settled from the whole line before the flag is reported. For an unknown
  // word, the hint names the last command that was found, as in 'prog get --help'.
  for (const auto& c : cases) {
    Tree t;
    testing::internal::CaptureStderr();
    auto r = t.root.Execute(c.args);
    // Ends the capture before the assertions, because a failing ASSERT leaves the function, and
    // googletest allows only one stderr capture at a time.
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r) << c.want;
    EXPECT_THAT(r.error().Text(), HasSubstr(c.want));
    // Execute prints the error itself, once, with the prefix "Error: ", and also returns it; the
    // caller has nothing left to print.
    EXPECT_EQ(err, "Error: " + r.error().Text() + "\n");
    EXPECT_TRUE(t.ran.empty()) << "nothing runs after a command-line error";
  }
}

// "--name=" gives the flag an empty value; the next word stays where it is.
TEST(CommandExecute, AnExplicitEmptyValueIsEmptyAndNeverTakesTheNextWord) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: accepted
  };
  // Strings and lists accept an empty value; integers, durations and booleans refuse it. In the
  // accepted cases "x" has to remain an argument, which shows that the flag did not use it as its
  // value.
  std::vector<Case> cases = {
      {{"run", "leaf", "--log.file=", "x"}, ""},
      {{"run", "leaf", "--log.level=", "x"}, ""},
      {{"run", "leaf", "--log.level=debug", "--log.level=", "x"}, ""},
      {{"run", "leaf", "--server.port=", "x"}, "invalid argument \"\" for \"--server.port\" flag: empty value"},
      {{"run", "leaf", "--wait-time=", "x"}, "invalid argument \"\" for \"--wait-time\" flag: empty value"},
      {{"run", "leaf", "--log.color=", "x"}, "invalid argument \"\" for \"--log.color\" flag: empty value"},
  };
  for (const auto& c : cases) {
    Tree t;
    testing::internal::CaptureStderr();
    auto r = t.root.Execute(c.args);
    std::string err = testing::internal::GetCapturedStderr();
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.args[2] << ": " << err;
      EXPECT_THAT(t.leaf_args, ElementsAre("x")) << c.args[2];
    } else {
      ASSERT_FALSE(r) << c.args[2];
      EXPECT_THAT(r.error().Text(), HasSubstr(c.error));
      EXPECT_THAT(r.error().Text(), HasSubstr("(see 'prog run leaf --help')"));
    }
  }
  Tree t;
  // Flags may come before the command words as well. The list setter clears the default {"info"}
  // and adds nothing, and the string setter replaces "default.log" with an empty text.
  ASSERT_TRUE(t.root.Execute({"--log.level=", "run", "leaf", "--log.file="}));
  EXPECT_TRUE(t.levels.empty()) << "the default list is replaced by nothing";
  EXPECT_EQ(t.file, "");
  EXPECT_THAT(t.ran, ElementsAre("pre:leaf", "run:leaf"));
}

// Once a command without sub-commands is reached, every other word is its
// argument, even one that names a command elsewhere in the tree.
TEST(CommandExecute, WordsAfterALeafAreItsArguments) {
  Tree t;
  // "--server.port" belongs to leaf but stands before it, so "9000" has to be taken as its value
  // and not looked up as a sub-command of run. After leaf, "run", "get" and the second "leaf" are
  // plain arguments, while "--log.level" is still parsed as a flag.
  ASSERT_TRUE(t.root.Execute({"run", "--server.port", "9000", "leaf", "run", "get", "--log.level", "warn", "leaf"}));
  EXPECT_THAT(t.ran, ElementsAre("pre:leaf", "run:leaf"));
  EXPECT_THAT(t.leaf_args, ElementsAre("run", "get", "leaf"));
  EXPECT_EQ(t.port, 9000);
  EXPECT_THAT(t.levels, ElementsAre("warn"));
}

TEST(CommandExecute, HelpCommandPrintsTheHelpOfAnyCommandWithoutThePreRun) {
  Tree t;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(t.root.Execute({"help", "run", "leaf"}));
  std::string help = testing::internal::GetCapturedStdout();
  EXPECT_THAT(help, ::testing::StartsWith("A leaf\n\nUsage:\n  prog run leaf [flags]\n"));
  EXPECT_TRUE(t.ran.empty()) << "help needs neither the environment nor logging";

  testing::internal::CaptureStdout();
  ASSERT_TRUE(t.root.Execute({"help"}));
  std::string root_help = testing::internal::GetCapturedStdout();
  // Tree registers neither "help" nor "completion", yet both are listed in the help of the root.
  EXPECT_THAT(root_help, HasSubstr("  help         Help about any command\n"));
  EXPECT_THAT(root_help, HasSubstr("  completion   Generate the autocompletion script"));

  testing::internal::CaptureStderr();
  // The path is followed as far as it goes: "run" is found, "lef" is not, so the error and its
  // hint speak of 'prog run'. The capture only keeps the message out of the test output.
  auto r = t.root.Execute({"help", "run", "lef"});
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unknown command \"lef\" for \"prog run\"; did you mean \"leaf\"? (see 'prog run --help')");
}

TEST(CommandHelp, FooterAndDefaultTextsReachEveryCommand) {
  Tree t;
  t.root.SetHelpFooter("Environment:\n  PROG_X\n");
  // Changes the text that help shows, not the value of the flag. Lookup returns null for an
  // unknown name; "log.color" is registered by Tree.
  t.root.PersistentFlags().Lookup("log.color")->SetDefaultText("true on a terminal");
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"run", "leaf", "--help"}}) {
    testing::internal::CaptureStdout();
    ASSERT_TRUE(t.root.Execute(args));
    std::string help = testing::internal::GetCapturedStdout();
    EXPECT_THAT(help, HasSubstr("Colours (default true on a terminal)\n")) << args[0];
    EXPECT_THAT(help, HasSubstr("\nEnvironment:\n  PROG_X\n")) << args[0];
  }
}

TEST(CommandExecute, BoolAndListFlagValues) {
  Tree t;
  // The first list value replaces {"info"} with "a" and "b", and the second appends "c". A bare
  // "--version" means true, whereas turning a boolean off needs the "=false" form.
  ASSERT_TRUE(t.root.Execute({"run", "leaf", "--log.color=false", "--version", "--log.level=a,b", "--log.level", "c"}));
  EXPECT_FALSE(t.color);
  EXPECT_TRUE(t.version);
  EXPECT_THAT(t.levels, ElementsAre("a", "b", "c"));  // the default is replaced, later values append
}

TEST(CommandExecute, RunErrorIsPrintedAndReturned) {
  Command root{"prog", ""};
  root.AddCommand("fail", "").SetRun([](Command&, const std::vector<std::string>&) -> Result<void> {
    // An error from a run function is printed as it is, without the "(see ... --help)" hint that
    // command-line errors carry.
    return Failure(New("--directory is required"));
  });
  testing::internal::CaptureStderr();
  auto r = root.Execute({"fail"});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: --directory is required\n");
  EXPECT_FALSE(r);
}

TEST(EnvironmentRule, CommandLineWinsEmptyAndRefusedValuesAreIgnored) {
  // The guard outlives both blocks, so each Tree sees the same five variables: two that are valid,
  // one empty, one that ParseDuration refuses, and one for a flag with a hidden default.
  EnvGuard env({{"VIVODAREZE_SERVER_PORT", "7000"},
                {"VIVODAREZE_LOG_LEVEL", "debug,server.requests=debug"},
                {"VIVODAREZE_LOG_COLOR", ""},
                {"VIVODAREZE_WAIT_TIME", "not-a-duration"},
                {"VIVODAREZE_MONITORING_TOKEN", "env-token"}});
  {
    Tree t;
    ASSERT_TRUE(t.root.Execute({"run", "leaf"}));
    EXPECT_EQ(t.port, 7000);
    // Only the comma splits a list value, so "server.requests=debug" stays one element with its
    // "=".
    EXPECT_THAT(t.levels, ElementsAre("debug", "server.requests=debug"));
    EXPECT_TRUE(t.color) << "an empty variable leaves the default";
    EXPECT_EQ(t.timeout, std::chrono::hours(6)) << "a refused value is ignored";
    EXPECT_EQ(t.token, "env-token");
  }
  {
    Tree t;
    // Both flags are marked as changed by the command line, so their variables are not consulted,
    // although 7000 and env-token would be valid values.
    ASSERT_TRUE(t.root.Execute({"run", "leaf", "--server.port=9000", "--monitoring.token=cli"}));
    EXPECT_EQ(t.port, 9000);
    EXPECT_EQ(t.token, "cli");
  }
}

TEST(EnvironmentRule, VariableNames) {
  EXPECT_EQ(EnvVarName("log.time-format"), "VIVODAREZE_LOG_TIME_FORMAT");
  // Capitals inside a name add no underscore: "jwtSecret" becomes JWTSECRET, whereas "jwt-secret"
  // would become JWT_SECRET.
  EXPECT_EQ(EnvVarName("master.jwtSecret"), "VIVODAREZE_MASTER_JWTSECRET");
  EXPECT_EQ(EnvVarName("pid-file"), "VIVODAREZE_PID_FILE");
}

TEST(CommandExecute, DeprecatedFlagPrintsItsNoticeAndIsHidden) {
  Tree t;
  testing::internal::CaptureStderr();
  // A deprecated flag still stores its value; the notice is extra output and not an error.
  ASSERT_TRUE(t.root.Execute({"run", "leaf", "--master.jwtSecret=s"}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Flag --master.jwtSecret has been deprecated, Use master.jwt-secret instead\n");
  EXPECT_EQ(t.old_secret, "s");

  // Needs its own tree, so that the empty log at the end proves that --help ran neither the
  // pre-run nor the leaf.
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
    // No value means that the text has to be refused.
    std::optional<Duration> want;
  };
  // A bare "0" is the one number accepted without a unit, hence "5" fails. "1.s" passes because
  // one digit on either side of the point is enough, while "h" has no digit at all.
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

TEST(FlagSet, Int64ListRejectsANonNumberAndKeepsItsValue) {
  FlagSet fs;
  std::vector<int64_t> shards;
  Flag& f = fs.Int64List("shard", &shards, {}, "Filter on shard");
  ASSERT_TRUE(f.Set("1,2"));
  // The 3 is valid, but the bad "x" discards the whole text, so the list keeps 1 and 2. The next
  // accepted value still appends, because a refused one does not restart the list.
  EXPECT_FALSE(f.Set("3,x"));
  EXPECT_THAT(shards, ElementsAre(1, 2));
  ASSERT_TRUE(f.Set("3"));
  EXPECT_THAT(shards, ElementsAre(1, 2, 3));
}

TEST(FlagSet, Int64ListHoldsTheWholeRangeOfItsIntegers) {
  FlagSet fs;
  std::vector<int64_t> shards;
  Flag& f = fs.Int64List("shard", &shards, {}, "Filter on shard");
  // Covers values just outside 32 bits, both ends of the 64-bit range and a leading plus sign. The
  // refused texts go one past each end, and the last pairs a valid 1 with a number that is too
  // large to show that nothing is added.
  ASSERT_TRUE(f.Set("4294967296,-2147483649,9223372036854775807,-9223372036854775808,+7"));
  EXPECT_THAT(shards, ElementsAre(int64_t{4294967296}, int64_t{-2147483649}, INT64_MAX, INT64_MIN, 7));
  for (const char* beyond : {"9223372036854775808", "-9223372036854775809", "1,99999999999999999999"}) {
    auto refused = f.Set(beyond);
    ASSERT_FALSE(refused) << beyond;
    EXPECT_NE(refused.error().Text().find("out of range"), std::string::npos) << refused.error().Text();
  }
  EXPECT_EQ(shards.size(), 5u);
}

}  // namespace
}  // namespace vivodareze::cmd::cli
