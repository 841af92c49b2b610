/*
 * Exercises the logging service, the root logger and the rotating file writer from outside, by the
 * text, file contents, levels and exit codes they produce. Many tests take their environment from
 * LoggingFixture, so the clock, zone offset, standard error and exit are under the test's control
 * and output can be compared exactly. Tests that need files work in a TempDir. Death tests run
 * their statement in a child process, since it ends the process or redirects descriptor 2.
 */
#include "pkg/logging/logging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/logging/rotating_writer.h"

namespace vivodareze::logging {
namespace {

namespace fs = std::filesystem;

// 2024-03-01T11:00:05Z
const Time kFixedTime = Time(std::chrono::seconds(1709290805));

// Env() hands out a lambda that holds this, so the fixture must stay in place and outlive every
// service or logger built from it. The replaced exit only stores the code, which lets a test go on
// after a fatal record. An exit_code of -1 means exit was not called.
struct LoggingFixture {
  std::shared_ptr<log::MemoryWriter> err = std::make_shared<log::MemoryWriter>();
  int exit_code = -1;
  Environment Env() {
    Environment env;
    env.stderr_writer = err;
    env.now = [] { return kFixedTime; };
    // Two hours east of UTC: 11:00:05Z is printed as 13:00:05+02:00 where local time is used.
    env.local_offset = [](Time) { return 2 * 3600; };
    env.exit = [this](int code) { exit_code = code; };
    return env;
  }
};

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array,
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vz_logging_XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path operator/(const char* name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Pins both layouts whole. The console line uses local time and puts the message before the
// fields; the JSON line keeps the component first and puts the UTC time and message last.
TEST(Service, ComponentLoggersWriteGoldenLines) {
  LoggingFixture f;
  LoggerOutputOptions console;
  auto service = NewService("info", console, f.Env());
  ASSERT_TRUE(service);
  (*service)->MustGetLogger("master").Info().Int("workers", 3).Msg("Started");
  EXPECT_EQ(f.err->Lines().at(0), "2024-03-01T13:00:05+02:00 INF Started component=master workers=3");

  LoggingFixture j;
  LoggerOutputOptions json;
  json.JSON = true;
  json.TimeFormat = "utc-datestring";
  service = NewService("info", json, j.Env());
  ASSERT_TRUE(service);
  (*service)->MustGetLogger("task.shard").Warn().Str("shard", "s01").Msg("Slow");
  EXPECT_EQ(j.err->Lines().at(0),
            R"({"level":"warn","component":"task.shard","shard":"s01","time":"2024-03-01T11:00:05Z","message":"Slow"})");
}

// A bare word sets the default and name=level sets one component; commas and separate entries work
// alike, and the later setting wins. For "master=warn,debug", master gets warn, x gets debug and
// server.requests stays at info.
TEST(Service, LevelEntriesSetDefaultAndComponentLevels) {
  struct Case {
    std::vector<std::string> entries;
    // Here other is the level of a component without an entry of its own, which the root logger
    // must share.
    log::Level master, other, server_requests;
  } cases[] = {
      {{}, log::Level::kInfo, log::Level::kInfo, log::Level::kInfo},
      {{"debug"}, log::Level::kDebug, log::Level::kDebug, log::Level::kInfo},
      {{"master=warn,debug"}, log::Level::kWarn, log::Level::kDebug, log::Level::kInfo},
      {{"master=warn", "debug"}, log::Level::kWarn, log::Level::kDebug, log::Level::kInfo},
      {{"warning", "master=debug"}, log::Level::kDebug, log::Level::kWarn, log::Level::kInfo},
      {{"debug", "info"}, log::Level::kInfo, log::Level::kInfo, log::Level::kInfo},
      {{"Info", "server.requests=ERROR"}, log::Level::kInfo, log::Level::kInfo, log::Level::kError},
      {{"master=error", "master=debug"}, log::Level::kDebug, log::Level::kInfo, log::Level::kInfo},
  };
  for (const auto& c : cases) {
    LoggingFixture f;
    auto service = MustNewServiceFromLevelEntries(c.entries, {}, f.Env());
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->MustGetLogger("master").level(), c.master) << ::testing::PrintToString(c.entries);
    EXPECT_EQ(service->MustGetLogger("x").level(), c.other) << ::testing::PrintToString(c.entries);
    // A bare "debug" does not lower this component: it stays at info until an entry names it, as
    // "server.requests=ERROR" does.
    EXPECT_EQ(service->MustGetLogger("server.requests").level(), c.server_requests)
        << ::testing::PrintToString(c.entries);
    EXPECT_EQ(service->GetRootLogger().level(), c.other);
  }
}

// A logger keeps the level it had when it was handed out, so a caller holding one must fetch it
// again to see a change.
TEST(Service, LaterLevelHoldsOnlyForLaterLoggers) {
  LoggingFixture f;
  auto service = *NewService("info", {}, f.Env());
  log::Logger before = service->MustGetLogger("master");
  service->MustSetLevel("master", "error");
  EXPECT_EQ(before.level(), log::Level::kInfo);
  EXPECT_EQ(service->MustGetLogger("master").level(), log::Level::kError);
  log::Logger x = service->MustGetLogger("x");
  // Exactly one field: fetching a logger adds the component name once and nothing else.
  ASSERT_EQ(x.fields().size(), 1u);
  EXPECT_EQ(x.fields()[0].name, "component");
  EXPECT_EQ(std::get<std::string>(x.fields()[0].value), "x");
}

TEST(Service, UnknownDefaultLevelIsAnError) {
  // NewService takes its word whole, so "b=c" is an unknown level here and not a setting for a
  // component b.
  for (const char* word : {"trace", "verbose", "b=c"}) {
    auto r = NewService(word, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), std::string("Unknown log level '") + word + "'");
  }
}

// A bad level for a component exits with 2, a bad default with 1. "a=b=c" is split at the first
// equals sign, which leaves 'b=c' as the level in the message.
TEST(ServiceDeathTest, BadEntriesEndTheProcess) {
  EXPECT_EXIT(MustNewServiceFromLevelEntries({"a=b=c"}, {}), ::testing::ExitedWithCode(2),
              "Unknown log level 'b=c'");
  // The valid entry after the bad one does not rescue it.
  EXPECT_EXIT(MustNewServiceFromLevelEntries({"master=verbose", "debug"}, {}), ::testing::ExitedWithCode(2),
              "Unknown log level 'verbose'");
  EXPECT_EXIT(MustNewServiceFromLevelEntries({"Trace"}, {}), ::testing::ExitedWithCode(1),
              "FTL Invalid log level 'Trace'");
}

// The level is above fatal, so the record is suppressed, yet exit must still be called with 1.
TEST(Service, FatalRecordEndsWithStatusOne) {
  LoggingFixture f;
  auto service = *NewService("panic", {}, f.Env());
  service->MustGetLogger("cli").Fatal().Msg("not shown");
  EXPECT_EQ(f.exit_code, 1);
  EXPECT_TRUE(f.err->Lines().empty());
}

// With neither standard error nor a file there is nothing to reopen, so rotate is empty.
TEST(RootLogger, NoOutputsDiscardRecords) {
  LoggingFixture f;
  LoggerOutputOptions o;
  o.Stderr = false;
  RootLogger root = NewRootLogger(o, f.Env());
  root.logger.Error().Msg("nowhere");
  EXPECT_TRUE(f.err->Text().empty());
  EXPECT_FALSE(root.rotate);
}

// Color affects the standard error copy alone; the exact comparison of the file would fail on any
// escape sequence. The "earlier" line shows that opening appends and does not truncate.
TEST(RootLogger, FileAndStderrBothGetRecordsFileWithoutColour) {
  TempDir dir;
  fs::path path = dir / "sync.log";
  { std::ofstream(path) << "earlier\n"; }
  LoggingFixture f;
  LoggerOutputOptions o;
  o.LogFile = path;
  o.Color = true;
  RootLogger root = NewRootLogger(o, f.Env());
  root.logger.Info().Msg("hello");
  EXPECT_EQ(ReadFile(path), "earlier\n2024-03-01T13:00:05+02:00 INF hello\n");
  EXPECT_NE(f.err->Text().find("\x1b["), std::string::npos);
}

TEST(RootLogger, NewFileHasMode0644) {
  TempDir dir;
  fs::path path = dir / "new.log";
  // The mask is fixed because it is applied to the requested mode: 0644 under 022 stays 0644, but
  // under 077 it would become 0600. The old mask is put back once the file exists.
  mode_t old = ::umask(022);
  LoggingFixture f;
  LoggerOutputOptions o;
  o.LogFile = path;
  RootLogger root = NewRootLogger(o, f.Env());
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(RootLogger, RotateReopensAndAFailedReopenKeepsTheOldFile) {
  TempDir dir;
  fs::path path = dir / "sync.log";
  LoggingFixture f;
  LoggerOutputOptions o;
  o.LogFile = path;
  o.JSON = true;
  auto service = *NewService("info", o, f.Env());
  log::Logger log = service->MustGetLogger("x");
  log.Info().Msg("one");
  // A rename does not affect the open descriptor, so without the rotation "two" would follow "one"
  // into sync.log.1.
  fs::rename(path, dir / "sync.log.1");
  service->RotateLogFiles();
  log.Info().Msg("two");
  EXPECT_NE(ReadFile(dir / "sync.log.1").find("one"), std::string::npos);
  EXPECT_NE(ReadFile(path).find("two"), std::string::npos);

  // The path becomes a directory: the reopen fails and records go on to the old file.
  fs::rename(path, dir / "sync.log.2");
  // A directory cannot be opened for writing, so this makes the reopen fail even when the test
  // runs as root.
  fs::create_directory(path);
  service->RotateLogFiles();
  log.Info().Msg("three");
  EXPECT_NE(ReadFile(dir / "sync.log.2").find("three"), std::string::npos);
}

TEST(RotatingWriter, ConcurrentWritesDuringReopensLoseNoRecord) {
  TempDir dir;
  fs::path path = dir / "busy.log";
  // Passing true leaves descriptor 2 alone, so the test's own error output is not drawn into the
  // file.
  RotatingWriter w(path, true);
  ASSERT_TRUE(w.Reopen());
  constexpr int kThreads = 4, kRecords = 300, kRotations = 30;
  std::vector<std::jthread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&w, t] {
      for (int i = 0; i < kRecords; ++i) w.Write("record " + std::to_string(t) + " " + std::to_string(i) + "\n");
    });
  }
  for (int r = 0; r < kRotations; ++r) {
    // Records written between the rename and the reopen go to the renamed file through the old
    // descriptor, so they are still counted below. The reopen creates path again, which the next
    // rename needs.
    fs::rename(path, dir / ("busy.log." + std::to_string(r)).c_str());
    ASSERT_TRUE(w.Reopen());
  }
  writers.clear();  // joins
  size_t lines = 0;
  // Joining an empty name yields the directory itself, so the renamed files and the current one
  // are all read.
  for (const auto& entry : fs::directory_iterator(dir / "")) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      // A record split or mixed with another would leave a line that does not start this way.
      EXPECT_EQ(line.rfind("record ", 0), 0u) << line;
      ++lines;
    }
  }
  // 4 threads times 300 records make 1200 lines, however they are spread over the files.
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kRecords));
}

TEST(RootLoggerDeathTest, UnopenableFileEndsProcessEvenWithoutStderr) {
  LoggerOutputOptions o;
  o.Stderr = false;
  o.LogFile = "/nonexistent-dir-vz/sync.log";
  // The reason must reach standard error although it is switched off as a log output. The (.|\n)*
  // lets the two messages stand on different lines.
  EXPECT_EXIT(NewRootLogger(o), ::testing::ExitedWithCode(1),
              "open /nonexistent-dir-vz/sync.log: No such file or directory(.|\n)*Failed to initialize logging");
}

TEST(RootLoggerDeathTest, StderrIsRedirectedIntoFileOnlyWhenStderrIsOff) {
  TempDir dir;
  fs::path path = dir / "crash.log";
  // Runs only in the death test's child, so redirecting descriptor 2 does not touch the test
  // process. _Exit skips the usual flushing, hence the explicit fflush.
  auto child = [&](bool to_stderr) {
    LoggerOutputOptions o;
    o.Stderr = to_stderr;
    o.LogFile = path;
    RootLogger root = NewRootLogger(o);
    std::fprintf(stderr, "crash report\n");
    std::fflush(stderr);
    std::_Exit(0);
  };
  // The empty pattern shows that the report left standard error; the file check after it shows
  // where it went.
  EXPECT_EXIT(child(false), ::testing::ExitedWithCode(0), "^$");
  EXPECT_EQ(ReadFile(path), "crash report\n");
  // The log is opened for appending, so the first child's report would otherwise still be there in
  // the second check.
  fs::remove(path);
  EXPECT_EXIT(child(true), ::testing::ExitedWithCode(0), "crash report");
  EXPECT_EQ(ReadFile(path), "");
}

const ContextKey<std::string> kTestUser("test.user");

// Both providers add fields only when the context carries kTestUser, so the second record, logged
// with the background context, must stay without them.
TEST(With, AppliesContextProvidersInOrder) {
  RegisterContextProvider([](const Context& ctx, log::LoggerContext& b) {
    if (const std::string* user = ctx.Value(kTestUser)) b.Str("auth.type", "basic").Str("auth.user", *user);
  });
  RegisterContextProvider([](const Context& ctx, log::LoggerContext& b) {
    if (ctx.Value(kTestUser)) b.Str("remote.addr", "127.0.0.1:5000");
  });
  LoggingFixture f;
  LoggerOutputOptions o;
  o.JSON = true;
  auto service = *NewService("info", o, f.Env());
  log::Logger base = service->MustGetLogger("server.requests");
  Context ctx = WithValue(Context::Background(), kTestUser, std::string("alice"));
  With(ctx, base).Logger().Info().Msg("Request");
  With(Context::Background(), base).Logger().Info().Msg("Plain");
  auto lines = f.err->Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The two literals join into one string, so the match also proves that the fields are adjacent
  // and in registration order, after the component.
  EXPECT_NE(lines[0].find(R"("component":"server.requests","auth.type":"basic","auth.user":"alice",)"
                          R"("remote.addr":"127.0.0.1:5000")"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[1].find("auth."), std::string::npos);
}

}  // namespace
}  // namespace vivodareze::logging
