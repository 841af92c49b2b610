// The program as operators start it: flags, environment, exit statuses, the
// process-ID lock file and signals, checked on the built binaries.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/child.h"
#include "testing/free_port.h"

namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

using vivodareze::testing::Child;
using vivodareze::testing::FreePort;
using vivodareze::testing::kLimit;

// What a finished process left behind. A status of -2 stands for a wait that gave no exit status.
struct Outcome {
  int status;
  std::string out, err;
};

// Blocks until the wait is over. A missing status is recorded as a failure, yet the call still
// returns, so the caller's own checks run and print what the process wrote.
Outcome RunProgram(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
               const std::string& binary = VZ_BINARY) {
  Child child(binary, args, env);
  auto status = child.Wait();
  EXPECT_TRUE(status.has_value()) << "the program did not end";
  return {status.value_or(-2), child.out(), child.err()};
}

// Members can be left off the end of a brace list: {c.args, c.env} leaves cwd empty.
struct Invocation {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string cwd;
};

// Runs the program once per invocation, all at the same time.
std::vector<Outcome> RunAll(const std::vector<Invocation>& invocations) {
  // All children are started before the first wait, which is what makes them run side by side. The
  // vector holds pointers, so growing it does not move a Child.
  std::vector<std::unique_ptr<Child>> children;
  for (const auto& inv : invocations) {
    children.push_back(std::make_unique<Child>(VZ_BINARY, inv.args, inv.env, inv.cwd));
  }
  std::vector<Outcome> outcomes;
  // Waits in starting order, whichever process ends first, so outcomes[i] belongs to
  // invocations[i]. The tests rely on this when they pair results with their cases by index.
  for (auto& child : children) {
    auto status = child->Wait();
    EXPECT_TRUE(status.has_value()) << "the program did not end";
    outcomes.push_back({status.value_or(-2), child->out(), child->err()});
  }
  return outcomes;
}

// The marker tells a file that cannot be opened from one that is there but has no content. Tests
// compare with it to show that a lock or log file is absent.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return "<missing>";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Program, VersionEndsBeforeAnythingElse) {
  // The last two cases carry log levels that end the program with status 1 or 2 when no version is
  // asked for, as LogLevelErrorsAndUsage shows. Status 0 here therefore means that the version
  // comes before the check of the levels.
  std::vector<Invocation> cases = {
      {{"--version"}, {}},
      {{"version"}, {}},
      {{"run"}, {{"VIVODAREZE_VERSION", "true"}}},
      {{"run", "--version", "--log.level=verbose"}, {}},
      {{"--version", "--log.level=a=b=c"}, {}},
  };
  std::vector<Outcome> outcomes = RunAll(cases);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const Outcome& r = outcomes[i];
    EXPECT_EQ(r.status, 0) << c.args[0];
    // One line, and the build field names the build (never empty).
    EXPECT_THAT(r.out, MatchesRegex("Version [0-9]+\\.[0-9]+\\.[0-9]+, build [^ ,\n]+\n")) << c.args[0];
  }
}

// Uses the invalid level "verbose" to see which source won: it ends the program with status 1 if
// it is applied. With --log.level=info on the command line and "verbose" in the environment,
// status 0 shows that the variable lost.
TEST(Program, EnvironmentRule) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
  };
  // The last case differs from the command line, where --log.json=maybe is an error with status 1
  // (see CommandLineErrors). From the environment the same bad value is passed over.
  std::vector<Case> cases = {
      {"environment value applies", {}, {{"VIVODAREZE_LOG_LEVEL", "verbose"}}, 1},
      {"command line beats environment", {"--log.level=info"}, {{"VIVODAREZE_LOG_LEVEL", "verbose"}}, 0},
      {"empty value ignored", {}, {{"VIVODAREZE_LOG_LEVEL", ""}}, 0},
      {"bool on the command line beats environment", {"--version=false"}, {{"VIVODAREZE_VERSION", "true"}}, 0},
      {"refused value ignored", {}, {{"VIVODAREZE_LOG_JSON", "maybe"}}, 0},
  };
  std::vector<Invocation> invocations;
  for (const auto& c : cases) invocations.push_back({c.args, c.env});
  std::vector<Outcome> outcomes = RunAll(invocations);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const Outcome& r = outcomes[i];
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    // Needed for the --version=false case: printing the version also ends with status 0, so the
    // status alone would not show that the variable was overruled.
    EXPECT_THAT(r.out, Not(HasSubstr("Version "))) << c.name;
  }
}

TEST(Program, LogLevelErrorsAndUsage) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // A bad general level gives status 1, a bad level for a component gives 2. The text is split at
  // the first equals sign, so "a=b=c" is component "a" with level "b=c". In the third case both
  // kinds are wrong and the general one decides the status, although it comes second.
  std::vector<Case> cases = {
      {{"--log.level=verbose"}, 1, "Invalid log level 'verbose'"},
      {{"--log.level=a=b=c"}, 2, "Unknown log level 'b=c'"},
      {{"--log.level=x=bad", "--log.level=worse"}, 1, "Invalid log level 'worse'"},
      {{"--log.level=DEBUG", "--log.level=server.requests=warning"}, 0, "vivodareze version "},
      {{}, 0, "vivodareze version "},
  };
  std::vector<Invocation> invocations;
  for (const auto& c : cases) invocations.push_back({c.args, {}});
  std::vector<Outcome> outcomes = RunAll(invocations);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const Outcome& r = outcomes[i];
    EXPECT_EQ(r.status, c.status) << c.err << "\n" << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.err));
    // Without a sub-command a successful run ends by printing the usage on standard output, while
    // the log lines go to standard error.
    if (c.status == 0) {
      EXPECT_THAT(r.out, HasSubstr("Usage:"));
    }
  }
}

// Every error of the command line is one line on standard error that names
// the flag or command and the help to read; nothing runs after it.
TEST(Program, CommandLineErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The help named in a message belongs to the deepest command recognised so far: "run standalon"
  // points to 'vivodareze run --help'. A near miss such as "verison" also gets a suggestion, while
  // "nosuchcommand" and "powershell" get none.
  std::vector<Case> cases = {
      {{"--bogus"}, "Error: unknown flag: --bogus (see 'vivodareze --help')\n"},
      {{"run", "--bogus=1"}, "Error: unknown flag: --bogus (see 'vivodareze run --help')\n"},
      {{"nosuchcommand"}, "Error: unknown command \"nosuchcommand\" for \"vivodareze\" (see 'vivodareze --help')\n"},
      {{"verison"},
       "Error: unknown command \"verison\" for \"vivodareze\"; did you mean \"version\"? (see 'vivodareze --help')\n"},
      {{"run", "standalon"},
       "Error: unknown command \"standalon\" for \"vivodareze run\"; did you mean \"standalone\"? "
       "(see 'vivodareze run --help')\n"},
      {{"help", "run", "stand"},
       "Error: unknown command \"stand\" for \"vivodareze run\"; did you mean \"standalone\"? "
       "(see 'vivodareze run --help')\n"},
      {{"run", "standalone", "--server.port"},
       "Error: flag needs an argument: --server.port (see 'vivodareze run standalone --help')\n"},
      {{"--log.json=maybe"},
       "Error: invalid argument \"maybe\" for \"--log.json\" flag: \"maybe\" is not true or false "
       "(see 'vivodareze --help')\n"},
      {{"completion", "powershell"},
       "Error: unknown command \"powershell\" for \"vivodareze completion\" (see 'vivodareze completion --help')\n"},
  };
  std::vector<Invocation> invocations;
  for (const auto& c : cases) invocations.push_back({c.args, {}});
  std::vector<Outcome> outcomes = RunAll(invocations);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const Outcome& r = outcomes[i];
    EXPECT_EQ(r.status, 1) << c.err;
    // Compares the whole stream, so an additional log line or a second message would fail the test
    // as well.
    EXPECT_EQ(r.err, c.err);
    EXPECT_THAT(r.out, Not(HasSubstr("Usage:"))) << "no usage after an error";
  }
}

// "--flag=" is an empty value: accepted where the flag allows it, a clear
// error where it does not, and the next word is never taken as the value.
TEST(Program, AnExplicitEmptyValueNeverTakesTheNextWord) {
  std::string dir = ::testing::TempDir() + "vz_empty_XXXXXX";
  // mkdtemp writes the unique name over the XXXXXX in place, so it needs the string's own writable
  // buffer. After the call dir holds the real path.
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string out;  // standard output starts with this
    std::string err;  // standard error holds this
  };
  std::vector<Case> cases = {
      // string: no log file, and `version` still runs
      {{"--log.file=", "version"}, {}, 0, "Version ", ""},
      // list: no levels; the empty list counts as given, so the variable is not read
      {{"--log.level=", "--version"}, {}, 0, "Version ", ""},
      {{"--log.level=", "run"}, {{"VIVODAREZE_LOG_LEVEL", "verbose"}}, 0, "Usage:", ""},
      // integer and bool: an empty value is refused by name
      {{"run", "standalone", "--server.port=", "--log.json"},
       {},
       1,
       "",
       "Error: invalid argument \"\" for \"--server.port\" flag: empty value, an integer is required "
       "(see 'vivodareze run standalone --help')\n"},
      {{"--log.color=", "version"},
       {},
       1,
       "",
       "Error: invalid argument \"\" for \"--log.color\" flag: empty value, true or false is required"},
  };
  std::vector<Invocation> invocations;
  // Each process runs inside the new directory, so a log file wrongly named after the next word
  // would land where the checks below look for it.
  for (const auto& c : cases) invocations.push_back({c.args, c.env, dir});
  std::vector<Outcome> outcomes = RunAll(invocations);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const Outcome& r = outcomes[i];
    // The failure text reads args[1], so a case in this table needs at least two arguments.
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[1] << "\n" << r.err;
    EXPECT_THAT(r.out, StartsWith(c.out)) << c.args[0] << " " << c.args[1];
    EXPECT_THAT(r.err, HasSubstr(c.err)) << c.args[0] << " " << c.args[1];
  }
  // The two names are the words that follow the empty flags in the first two cases.
  EXPECT_EQ(ReadFile(dir + "/version"), "<missing>") << "--log.file= made a log file of the next word";
  EXPECT_EQ(ReadFile(dir + "/--version"), "<missing>");
  ::rmdir(dir.c_str());
}

TEST(Program, HelpCommandAndHelpFlagShowTheSameText) {
  // The first run also has an invalid log level in its environment, which would end an ordinary
  // run with status 1. The results are used by index: help command, help flag, root help.
  std::vector<Outcome> outcomes = RunAll({{{"help", "run", "standalone"}, {{"VIVODAREZE_LOG_LEVEL", "verbose"}}},
                                          {{"run", "standalone", "--help"}, {}},
                                          {{"help"}, {}}});
  const Outcome& help = outcomes[0];
  EXPECT_EQ(help.status, 0) << "help needs no logging set-up\n" << help.err;
  EXPECT_THAT(help.out, StartsWith("Run an VivodaReze standalone instance\n\nUsage:\n  vivodareze run standalone [flags]\n"));
  EXPECT_THAT(help.out, HasSubstr("--server.port int   Port to listen on (default 8629)"));
  // The flag is still accepted by this command, as the RunStandalone tests show by passing it; it
  // is just not listed.
  EXPECT_THAT(help.out, Not(HasSubstr("pid-file"))) << "a flag the command does not use";
  EXPECT_THAT(help.out, HasSubstr("(default true when standard output is a terminal, else false)"));
  EXPECT_THAT(help.out, HasSubstr("debug, info, warn (or warning), error, fatal, panic"));
  EXPECT_THAT(help.out, HasSubstr("component=level"));
  EXPECT_THAT(help.out, HasSubstr("VIVODAREZE_SERVER_PORT"));
  EXPECT_EQ(outcomes[1].status, 0);
  // Equal text means that the checks made above on the help command hold for the --help flag too.
  EXPECT_EQ(outcomes[1].out, help.out);

  const Outcome& root = outcomes[2];
  EXPECT_EQ(root.status, 0);
  // Looks for these lines one at a time, so other commands may be listed between them.
  for (std::string line : {"  completion   Generate the autocompletion script for the specified shell\n",
                           "  help         Help about any command\n", "  run          Synchronize SorvelDB clusters\n",
                           "  version      Show version\n"}) {
    EXPECT_THAT(root.out, HasSubstr(line));
  }
}

// The generated bash script, loaded into bash, completes commands and flags
// along the words typed so far.
TEST(Program, BashCompletionCompletesCommandsAndFlags) {
  // The results come in the order bash, zsh, fish. Just the bash script is run here; the other two
  // are checked as text, so this test needs neither shell. ZshAndFishCompletionScriptsWork loads
  // them where it can.
  std::vector<Outcome> scripts = RunAll({{{"completion", "bash"}, {}}, {{"completion", "zsh"}, {}}, {{"completion", "fish"}, {}}});
  for (const Outcome& r : scripts) EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(scripts[1].out, StartsWith("#compdef vivodareze\n"));
  EXPECT_THAT(scripts[2].out, HasSubstr("complete -c vivodareze "));

  std::string dir = ::testing::TempDir() + "vz_completion_XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  std::string script = dir + "/vivodareze.bash";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before bash reads it. A named stream would still be open at that point.
  std::ofstream(script) << scripts[0].out;

  struct Case {
    std::vector<std::string> words;  // the last one is the word being completed
    std::string want;                // the candidates, one per line
  };
  // In the third case --log.json takes no value from the next word, so "run" still counts as a
  // command. The --pid case offers nothing, in line with the help text, which does not list that
  // flag for standalone.
  std::vector<Case> cases = {
      {{""}, "abort\nbarrier\ncheck\ncompletion\nconfigure\ncreate\ndocs\nget\nhelp\nreset\nrun\nset\nstop\nversion\n"},
      {{"ru"}, "run\n"},
      {{"--log.json", "run", "st"}, "standalone\n"},
      {{"run", "standalone", "--server"}, "--server.port\n"},
      {{"run", "standalone", "--pid"}, ""},
      {{"--log.t"}, "--log.time-format\n"},
      {{"help", "run", ""}, "master\nstandalone\nworker\n"},
      {{"completion", ""}, "bash\nfish\nzsh\n"},
  };
  for (const auto& c : cases) {
    // The program name takes index 0, so the number of case words is also the index of the last
    // one. For "run standalone --server" COMP_WORDS has four entries and COMP_CWORD is 3.
    std::string words = "vivodareze";
    // The quotes keep an empty word as an entry of its own; unquoted it would vanish and the index
    // would point past the end. A case word must not contain a single quote itself.
    for (const auto& w : c.words) words += " '" + w + "'";
    std::string program = "source '" + script + "'; COMP_WORDS=(" + words + "); COMP_CWORD=" +
                          std::to_string(c.words.size()) + "; _vivodareze; printf '%s\\n' \"${COMPREPLY[@]}\"";
    Outcome r = RunProgram({"-c", program}, {}, "/bin/bash");
    EXPECT_EQ(r.status, 0) << r.err;
    // With no candidates printf still goes through its format once and prints a lone newline,
    // which counts as no output here.
    EXPECT_EQ(r.out == "\n" ? "" : r.out, c.want) << words;
  }
  ::unlink(script.c_str());
  ::rmdir(dir.c_str());
}

TEST(Program, ProfilingByEnvironment) {
  std::string dir = ::testing::TempDir() + "vz_prof_XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  std::string cpu = dir + "/cpu.prof", memory = dir + "/heap.txt";

  // The directory "missing" is not created, so the first two runs cannot open their profile file.
  // The third sets both variables to paths that can be written.
  std::vector<Outcome> outcomes = RunAll({{{}, {{"PPROF_CPU_FILENAME", dir + "/missing/cpu.prof"}}},
                                          {{}, {{"PPROF_MEMORY_FILENAME", dir + "/missing/heap.txt"}}},
                                          {{}, {{"PPROF_MEMORY_FILENAME", memory}, {"PPROF_CPU_FILENAME", cpu}}}});
  const Outcome& bad_cpu = outcomes[0];
  EXPECT_EQ(bad_cpu.status, 1);
  // The error goes to standard output, and comparing all of it shows that no usage text was
  // printed with it.
  EXPECT_EQ(bad_cpu.out, "could not create CPU profile filename " + dir + "/missing/cpu.prof: No such file or directory\n")
      << "the reason, and no command runs";

  const Outcome& bad_memory = outcomes[1];
  EXPECT_EQ(bad_memory.status, 1) << "a successful command turns into a failure";
  // The usage is there, so the command had already run when writing the memory profile failed. A
  // CPU profile that cannot be created stops the program before that.
  EXPECT_THAT(bad_memory.out, HasSubstr("Usage:"));
  EXPECT_THAT(bad_memory.err, HasSubstr("profileMemory failed"));
  EXPECT_THAT(bad_memory.err, HasSubstr("could not create memory profile filename " + dir + "/missing/heap.txt"));

  const Outcome& good = outcomes[2];
  EXPECT_EQ(good.status, 0) << good.out << good.err;
  EXPECT_NE(ReadFile(memory), "<missing>");
  EXPECT_NE(ReadFile(cpu), "<missing>");
  ::unlink(cpu.c_str());
  ::unlink(memory.c_str());
  ::rmdir(dir.c_str());
}

// The service preamble, through the test-only `run probe` command.
class Preamble : public ::testing::Test {
 protected:
  // A failed assertion here makes GoogleTest skip the test body. The lock file itself is not
  // created, just named, so a test begins without one unless it writes its own.
  void SetUp() override {
    dir_ = ::testing::TempDir() + "vz_cli_XXXXXX";
    ASSERT_NE(::mkdtemp(dir_.data()), nullptr);
    pid_file_ = dir_ + "/vivodareze.pid";
  }
  // Runs after a failed test body too. The lock file is normally gone by then, and the failing
  // unlink is ignored; rmdir needs the directory to be empty.
  void TearDown() override {
    ::unlink(pid_file_.c_str());
    ::rmdir(dir_.c_str());
  }
  // Returns as soon as the process is started. Callers wait for "probe running" before they read
  // the lock file or send a signal, since before that line neither the file nor the signal
  // handling can be counted on.
  std::unique_ptr<Child> StartProbe(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"run", "probe", "--pid-file", pid_file_};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Child>(VZ_PROBE_BINARY, args);
  }

  // Each test gets its own directory, so tests running at the same time do not compete for one
  // lock file.
  std::string dir_, pid_file_;
};

TEST_F(Preamble, SecondProcessOnTheSameFileFailsAndFirstStopsOnInterrupt) {
  auto first = StartProbe();
  ASSERT_TRUE(first->WaitForOutput("probe running\n")) << first->err();
  std::string first_pid = std::to_string(first->pid());
  // An exact match: the file holds the decimal PID with no newline after it.
  EXPECT_EQ(ReadFile(pid_file_), first_pid);
  EXPECT_THAT(first->err(), HasSubstr("Starting vivodareze probe version "));

  // Runs to its end while the first process still holds the lock, so the refusal comes from a live
  // owner and not from a leftover file.
  Outcome second = RunProgram({"run", "probe", "--pid-file", pid_file_}, {}, VZ_PROBE_BINARY);
  EXPECT_EQ(second.status, 1);
  EXPECT_THAT(second.err, HasSubstr("Can not run process: "));
  EXPECT_THAT(second.err, HasSubstr("process is running with the PID: " + first_pid + ": "));
  EXPECT_THAT(second.out, Not(HasSubstr("probe running")));
  EXPECT_EQ(ReadFile(pid_file_), first_pid) << "the first process's file is untouched";

  first->Signal(SIGINT);
  // Wait returns an optional. One without a value does not equal 0, so this also fails if the
  // process has not ended.
  EXPECT_EQ(first->Wait(), 0) << first->err();
  EXPECT_THAT(first->out(), HasSubstr("Received signal: interrupt\n"));
  EXPECT_EQ(ReadFile(pid_file_), "<missing>");
}

TEST_F(Preamble, SecondSignalEndsTheProcessAtOnceWithStatusOne) {
  // The second signal has to find the process still stopping. The long linger leaves time for
  // that; a probe that stopped quickly could be gone before the signal is sent.
  auto probe = StartProbe({"--linger=60s"});
  ASSERT_TRUE(probe->WaitForOutput("probe running\n")) << probe->err();
  probe->Signal(SIGTERM);
  // The second signal comes once the run is known to be winding down.
  ASSERT_TRUE(probe->WaitForOutput("probe winding down\n")) << probe->out();
  EXPECT_THAT(probe->out(), HasSubstr("Received signal: terminated\n"));
  probe->Signal(SIGINT);
  // One signal leads to an orderly stop with status 0, a second one to status 1. The missing
  // "probe stopped" line below shows that the orderly stop was cut short.
  EXPECT_EQ(probe->Wait(), 1);
  EXPECT_THAT(probe->out(), HasSubstr("Received signal: interrupt\n"));
  EXPECT_THAT(probe->err(), Not(HasSubstr("probe stopped")));
  // The lock file is removed on this quick way out as well, so the next start does not find a
  // stale one.
  EXPECT_EQ(ReadFile(pid_file_), "<missing>");
}

TEST_F(Preamble, StaleFileIsTakenOverAndArgumentsAreRefused) {
  {
    // The number is followed by a newline, which the program must accept when reading the file. It
    // then puts its own PID in place of 4711.
    std::ofstream(pid_file_) << "4711\n";
    auto probe = StartProbe();
    ASSERT_TRUE(probe->WaitForOutput("probe running\n")) << probe->err();
    EXPECT_THAT(probe->err(), HasSubstr("The lockfile existed for the stale process with PID 4711"));
    EXPECT_EQ(ReadFile(pid_file_), std::to_string(probe->pid()));
    probe->Signal(SIGINT);
    // The clean stop removes the lock file, so the run with the extra argument below starts
    // without one.
    EXPECT_EQ(probe->Wait(), 0);
  }
  Outcome r = RunProgram({"run", "probe", "--pid-file", pid_file_, "extra"}, {}, VZ_PROBE_BINARY);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Expected no arguments, got [\"extra\"]"));
  EXPECT_EQ(ReadFile(pid_file_), "<missing>") << "no lock file is made";
}

TEST_F(Preamble, PidFileFromTheEnvironment) {
  // The flag is left out here and comes from its variable: the name is put in capitals, with dots
  // and dashes turned into underscores, after the program's prefix. So --pid-file becomes
  // VIVODAREZE_PID_FILE, just as --server.port becomes VIVODAREZE_SERVER_PORT.
  Child probe(VZ_PROBE_BINARY, {"run", "probe"}, {{"VIVODAREZE_PID_FILE", pid_file_}});
  ASSERT_TRUE(probe.WaitForOutput("probe running\n")) << probe.err();
  EXPECT_EQ(ReadFile(pid_file_), std::to_string(probe.pid()));
  probe.Signal(SIGINT);
  EXPECT_EQ(probe.Wait(), 0);
}

// The zsh and fish scripts, where those shells are installed: loaded into
// the shell, they offer the sub-commands and flags of the path typed so far.
TEST(Program, ZshAndFishCompletionScriptsWork) {
  // One shell is enough to go on; each part below runs by itself when its shell is there.
  bool have_zsh = ::access("/usr/bin/zsh", X_OK) == 0, have_fish = ::access("/usr/bin/fish", X_OK) == 0;
  if (!have_zsh && !have_fish) GTEST_SKIP() << "neither zsh nor fish is installed";
  std::string dir = ::testing::TempDir() + "vz_completion_XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  std::vector<Outcome> scripts = RunAll({{{"completion", "zsh"}, {}}, {{"completion", "fish"}, {}}});
  std::string zsh_script = dir + "/_vivodareze", fish_script = dir + "/vivodareze.fish";
  std::ofstream(zsh_script) << scripts[0].out;
  std::ofstream(fish_script) << scripts[1].out;

  // One zsh process answers two queries, and their output follows in that order. Arrays in zsh
  // count from 1, so CURRENT=4 points to the fourth word, "st" in the first query and "--se" in
  // the second.
  if (have_zsh) {
    // Outside an interactive shell the completion system's functions are
    // stand-ins that print what they were given.
    std::string program = "compdef() { }; _describe() { local arr=$4; print -l -- ${(P)arr} }; _files() { print FILES }; "
                          "source '" + zsh_script + "'; "
                          "words=(vivodareze help run st); CURRENT=4; _vivodareze; "
                          "words=(vivodareze run standalone --se); CURRENT=4; _vivodareze";
    Outcome r = RunProgram({"-c", program}, {}, "/usr/bin/zsh");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, StartsWith("master:Run an SorvelDB Sync Master\nstandalone:Run an VivodaReze standalone instance\n"
                                  "worker:Run an SorvelDB Sync Worker\n--help:help for standalone\n"
                                  "--server.port:Port to listen on\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("pid-file")));
  }
  if (have_fish) {
    std::string program = "source '" + fish_script + "'; complete -C 'vivodareze help run st'; "
                          "complete -C 'vivodareze --log.t'";
    Outcome r = RunProgram({"-c", program}, {}, "/usr/bin/fish");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "standalone\tRun an VivodaReze standalone instance\n"
              "--log.time-format\tTime format to use in logs. Possible values: 'local-datestring', 'utc-datestring'\n");
  }
  ::unlink(zsh_script.c_str());
  ::unlink(fish_script.c_str());
  ::rmdir(dir.c_str());
}

// Status 0 means that no usable answer came, and head and body are then empty. StartStandalone
// polls on exactly this.
struct HttpAnswer {
  int status = 0;
  std::string head, body;
};

// One plain HTTP/1.1 request without credentials; status 0 when the server
// cannot be reached.
HttpAnswer HttpGet(int port, const std::string& path) {
  HttpAnswer answer;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Ten seconds for a receive. If the server stays silent, recv fails and the loop below ends, so
  // the test does not hang.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return answer;
  }
  // Asks the server to close the connection after the answer. The loop below reads until that
  // close and does not look at any content length.
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // MSG_NOSIGNAL turns a connection closed by the server into an error return; otherwise SIGPIPE
  // could end the whole test program. A partly sent request counts as a failure too.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return answer;
  }
  std::string raw;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<size_t>(n));
  ::close(fd);
  size_t split = raw.find("\r\n\r\n");
  // Data without the expected start or without the blank line after the headers is treated like no
  // answer, so an answer cut off in its headers leaves the status at 0.
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || split == std::string::npos) return answer;
  // "HTTP/1.1 " is nine characters long, so "HTTP/1.1 200 OK" yields "200". The body begins four
  // characters after split, past the blank line's "\r\n\r\n".
  answer.status = std::stoi(raw.substr(9, 3));
  answer.head = raw.substr(0, split);
  answer.body = raw.substr(split + 4);
  return answer;
}

// `run standalone` on a free port: the started process, once it answers.
struct Standalone {
  // Null when the server could not be started, so callers assert on it before they use the process
  // or the port.
  std::unique_ptr<Child> child;
  int port = -1;
};

// `run standalone <before> --server.port=<free port> <extra>`.
Standalone StartStandalone(const std::vector<std::string>& extra = {}, const std::vector<std::string>& before = {}) {
  // A port picked here can be taken by someone else before the server binds
  // it; the server then stops at once and another port is tried.
  for (int attempt = 0; attempt < 5; ++attempt) {
    Standalone s;
    s.port = FreePort();
    std::vector<std::string> args{"run", "standalone"};
    // These arguments go directly in front of the port flag. AnEmptyPidFileLeavesThePortFlagAlone
    // depends on that position.
    args.insert(args.end(), before.begin(), before.end());
    args.push_back("--server.port=" + std::to_string(s.port));
    args.insert(args.end(), extra.begin(), extra.end());
    s.child = std::make_unique<Child>(VZ_BINARY, args);
    auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      // Any HTTP status will do as a sign of life; whether it is the right one is for the tests to
      // check.
      if (HttpGet(s.port, "/_api/version").status != 0) return s;
      // The server has given up, for instance because the port was taken. This leaves the polling
      // loop, and the next attempt picks a new port.
      if (s.child->err().find("Standalone server stopped") != std::string::npos) break;
      if (!s.child->ReadFor(50)) break;  // the process ended
    }
    // Reached on a timeout as well as after a stop, so a server that is alive but not answering is
    // not left running beside the next attempt.
    s.child->Signal(SIGKILL);
  }
  // After five failed attempts the child is null and the port is -1.
  return {};
}

TEST(RunStandalone, AnswersItsVersionWithoutCredentialsAndStopsOnInterrupt) {
  // Neither the positional argument nor a lock file path in a directory that does not exist keeps
  // the server from starting. The probe command, in contrast, refuses arguments and writes its
  // lock file.
  Standalone s = StartStandalone({"positional", "--pid-file=/nonexistent/dir/x.pid"});
  ASSERT_TRUE(s.child) << "the standalone server did not start";

  HttpAnswer version = HttpGet(s.port, "/_api/version");
  EXPECT_EQ(version.status, 200) << version.head;
  EXPECT_THAT(version.body, HasSubstr("\"version\":"));
  EXPECT_THAT(version.body, HasSubstr("\"build\":"));
  EXPECT_THAT(version.body, Not(HasSubstr("\"build\":\"\"")));
  // Apart from the version, these paths are unknown to a standalone server: it answers 404, which
  // differs from the 0 of a failed connection.
  for (std::string path : {"/_api/role", "/metrics", "/_api/health", "/"}) {
    EXPECT_EQ(HttpGet(s.port, path).status, 404) << path;
  }

  s.child->Signal(SIGINT);
  EXPECT_EQ(s.child->Wait(), 0) << s.child->err();
  // The signal message goes to standard output, the log lines checked next to standard error.
  EXPECT_THAT(s.child->out(), HasSubstr("Received signal: interrupt\n"));
  EXPECT_THAT(s.child->err(), HasSubstr("Starting vivodareze standalone version "));
  EXPECT_THAT(s.child->err(), HasSubstr("Standalone server stopped"));
}

// If the empty flag took the next word, it would swallow --server.port and the server would not
// listen on the chosen port. The polling in StartStandalone would then get no answer there, and
// the child would come back null.
TEST(RunStandalone, AnEmptyPidFileLeavesThePortFlagAlone) {
  // Started only when --server.port reached the server: it answers there.
  Standalone s = StartStandalone({}, {"--pid-file="});
  ASSERT_TRUE(s.child) << "the standalone server did not listen on the port it was given";
  s.child->Signal(SIGINT);
  EXPECT_EQ(s.child->Wait(), 0) << s.child->err();
}

TEST(RunStandalone, AServerThatCannotListenEndsWithStatusOne) {
  Standalone first = StartStandalone();
  ASSERT_TRUE(first.child) << "the standalone server did not start";
  // The first server stays up throughout, so its port is certain to be in use. The other two
  // values lie outside the port range, 70000 above its end at 65535 and -1 below zero.
  struct Case {
    std::string port, error;
  } cases[] = {
      {std::to_string(first.port), "bind: Address already in use"},
      {"70000", "invalid port"},
      {"-1", "invalid port"},
  };
  for (const auto& c : cases) {
    // Colour is switched off so that no escape codes can come between the message and "error=" in
    // the text compared below.
    Outcome o = RunProgram({"run", "standalone", "--server.port=" + c.port, "--log.color=false"});
    EXPECT_EQ(o.status, 1) << c.port << "\n" << o.err;
    EXPECT_THAT(o.err, HasSubstr("Standalone server stopped error=")) << c.port;
    EXPECT_THAT(o.err, HasSubstr("Error: the standalone server stopped: ")) << c.port;
    EXPECT_THAT(o.err, HasSubstr(c.error)) << c.port;
  }
  // The server that holds the port is not disturbed and still stops cleanly.
  EXPECT_EQ(HttpGet(first.port, "/_api/version").status, 200);
  first.child->Signal(SIGINT);
  EXPECT_EQ(first.child->Wait(), 0) << first.child->err();
}

}  // namespace
