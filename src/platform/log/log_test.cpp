/*
 * Exercises the logger from level words to finished lines, and the time format on its own. Most
 * tests build a logger through Capture, which fixes the clock and the offset and collects output
 * in memory, so that whole lines can be compared byte for byte. The process exit is replaced by a
 * hook that notes the status, which lets fatal records be tested without ending the test run.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "platform/json/value.h"
#include "platform/log/format.h"
#include "platform/log/logger.h"

namespace vivodareze::log {
namespace {

// 2024-03-01T11:00:05Z
const Time kFixedTime = Time(std::chrono::seconds(1709290805));

// The logger's exit hook holds a pointer to this object, so a Capture must stay in place and
// outlive the loggers made from it. An exit_code of -1 means the hook has not run.
struct Capture {
  std::shared_ptr<MemoryWriter> writer = std::make_shared<MemoryWriter>();
  int exit_code = -1;

  Logger Make(Format format, bool utc = false, bool color = false) {
    LoggerOptions o;
    o.outputs.push_back({format, color, writer});
    o.utc = utc;
    o.now = [] { return kFixedTime; };
    // One hour east whatever the time, so 11:00:05 UTC appears as 12:00:05+01:00 unless utc is
    // set.
    o.local_offset = [](Time) { return 3600; };
    o.exit = [this](int code) { exit_code = code; };
    return Logger(std::move(o));
  }
};

// The word must match whole: "info " with its trailing blank names no level, as nothing is
// trimmed.
TEST(Level, ParseAcceptsWordsInAnyCase) {
  struct Case {
    const char* word;
    std::optional<Level> want;
  } cases[] = {
      {"debug", Level::kDebug}, {"Info", Level::kInfo},   {"WARNING", Level::kWarn}, {"warn", Level::kWarn},
      {"error", Level::kError}, {"FATAL", Level::kFatal}, {"panic", Level::kPanic},  {"trace", std::nullopt},
      {"verbose", std::nullopt}, {"", std::nullopt},      {"info ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.word), c.want) << c.word;
}

// Fields are added out of order on purpose: the line must show "error" first and the rest by name,
// with the logger's own "component" sorted in among the record's fields.
TEST(Logger, ConsoleLineIsGolden) {
  Capture cap;
  Logger log = cap.Make(Format::kConsole).With().Str("component", "master").Logger();
  log.Info()
      .Str("name", "a b")
      .Int("count", 3)
      .Err(New("boom now"))
      .Bool("ok", true)
      .Str("plain", "x")
      .Strs("list", {"p", "q"})
      .Msg("Shard synchronized");
  ASSERT_EQ(cap.writer->Lines().size(), 1u);
  EXPECT_EQ(cap.writer->Lines()[0],
            "2024-03-01T12:00:05+01:00 INF Shard synchronized error=\"boom now\" component=master count=3 "
            "list=[\"p\",\"q\"] name=\"a b\" ok=true plain=x");
}

// The accented text needs no escape yet is quoted, because its bytes lie above ASCII; the empty
// one stays bare.
TEST(Logger, ConsoleQuotesTextsThatNeedIt) {
  struct Case {
    std::string value, want;
  } cases[] = {
      {"simple", "v=simple"},       {"", "v="},
      {"a\"b", "v=\"a\\\"b\""},     {"back\\slash", "v=\"back\\\\slash\""},
      {"tab\there", "v=\"tab\\there\""}, {"caf\xc3\xa9", "v=\"caf\xc3\xa9\""},
      {"nl\n", "v=\"nl\\n\""},
  };
  for (const auto& c : cases) {
    Capture cap;
    cap.Make(Format::kConsole).Warn().Str("v", c.value).Msg("m");
    EXPECT_EQ(cap.writer->Lines().at(0), "2024-03-01T12:00:05+01:00 WRN m " + c.want) << c.value;
  }
}

// Checks only that some colour escape and the tag are there, so the choice of colours can change
// without touching this test.
TEST(Logger, ConsoleColorWrapsParts) {
  Capture cap;
  cap.Make(Format::kConsole, false, true).Error().Str("k", "v").Msg("m");
  std::string line = cap.writer->Lines().at(0);
  EXPECT_NE(line.find("\x1b["), std::string::npos);
  EXPECT_NE(line.find("ERR"), std::string::npos);
}

// Both loggers get the same record and differ only in the utc flag. Unlike on the console, the
// fields keep the order in which they were added, the logger's first.
TEST(Logger, JSONRecordIsGoldenInLocalAndUTCTime) {
  Capture local, utc;
  for (auto* cap : {&local, &utc}) {
    Logger log = cap->Make(Format::kJSON, cap == &utc).With().Str("component", "worker.tasks").Logger();
    log.Warn().Str("shard", "s1").Uint("bytes", 10).Float("ratio", 0.5).Msg("Slow \"shard\"");
  }
  EXPECT_EQ(local.writer->Lines().at(0),
            R"({"level":"warn","component":"worker.tasks","shard":"s1","bytes":10,"ratio":0.5,)"
            R"("time":"2024-03-01T12:00:05+01:00","message":"Slow \"shard\""})");
  EXPECT_EQ(utc.writer->Lines().at(0),
            R"({"level":"warn","component":"worker.tasks","shard":"s1","bytes":10,"ratio":0.5,)"
            R"("time":"2024-03-01T11:00:05Z","message":"Slow \"shard\""})");
}

TEST(Logger, JSONEscapingAlwaysGivesValidJSON) {
  // The text with a NUL inside needs its length spelled out, since a string built from the bare
  // literal would end at the NUL.
  const std::string hostile[] = {
      std::string("ctrl\x01\x1f\x7f", 6), "quote\"back\\slash", "line\nbreak\r\t", "\xff\xfe invalid utf8",
      "truncated \xe2\x82", "ok \xe2\x82\xac euro", std::string("nul\0byte", 8),
  };
  for (const auto& s : hostile) {
    Capture cap;
    // Each text serves as field name, field value and message at once, so all three places are
    // tried.
    cap.Make(Format::kJSON).Info().Str(s, s).Float("nan", std::nan("")).Msg(s);
    std::string line = cap.writer->Lines().at(0);
    auto j = json::Parse(line);
    ASSERT_TRUE(j.has_value()) << line;
    const json::Value* nan = j->Find("nan");
    ASSERT_NE(nan, nullptr) << line;
    EXPECT_EQ(nan->kind(), json::Kind::kString);
    EXPECT_EQ(nan->string(), "NaN");
    // The two texts with broken UTF-8 come back with replacement characters and cannot equal the
    // input; the others must survive the round trip unchanged.
    if (s.find('\xff') == std::string::npos && s.find("truncated") == std::string::npos) {
      const json::Value* message = j->Find("message");
      ASSERT_NE(message, nullptr) << line;
      EXPECT_EQ(message->string(), s);
    }
  }
}

TEST(Logger, LevelFiltersRecords) {
  Capture cap;
  Logger log = cap.Make(Format::kConsole).WithLevel(Level::kWarn);
  log.Debug().Msg("d");
  log.Info().Msg("i");
  log.Warn().Msg("w");
  log.Error().Msg("e");
  auto lines = cap.writer->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("WRN w"), std::string::npos);
  EXPECT_NE(lines[1].find("ERR e"), std::string::npos);
}

// Ending the process must not depend on the level filter: the second logger writes from panic up,
// so its fatal record is dropped, yet the exit hook still runs with status 1.
TEST(Logger, FatalEndsProcessWithStatusOneEvenWhenNotWritten) {
  Capture cap;
  Logger log = cap.Make(Format::kConsole);
  log.Fatal().Msg("gone");
  EXPECT_EQ(cap.exit_code, 1);
  EXPECT_EQ(cap.writer->Lines().size(), 1u);

  Capture quiet;
  quiet.Make(Format::kConsole).WithLevel(Level::kPanic).Fatal().Msgf("gone {}", 2);
  EXPECT_EQ(quiet.exit_code, 1);
  EXPECT_TRUE(quiet.writer->Lines().empty());
}

// Secrets come in by both routes, the logger's own fields and a list handed over by a
// configuration, and are looked for in the raw output of both formats.
TEST(Logger, SecretsAreMasked) {
  // A configuration that holds a secret hands its fields over masked.
  struct Config {
    std::string endpoint = "https://m1:8629";
    std::string jwt_secret = "s3cr3t-jwt";
    std::string empty_password;
    std::vector<Field> LogFields() const {
      return {Str("endpoint", endpoint), Secret("jwtSecret", jwt_secret), Secret("password", empty_password)};
    }
  } config;
  for (Format format : {Format::kConsole, Format::kJSON}) {
    Capture cap;
    Logger log = cap.Make(format).With().Secret("token", "tok-123").Logger();
    log.Info().Fields(config.LogFields()).Msg("Configuration");
    std::string text = cap.writer->Text();
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    EXPECT_EQ(text.find("tok-123"), std::string::npos) << text;
    EXPECT_NE(text.find("<masked>"), std::string::npos) << text;
  }
  EXPECT_EQ(Masked(""), "");
  EXPECT_EQ(Masked("x"), "<masked>");
}

// Deriving a logger gives a new one, and neither the added field nor the raised level may show up
// in the base. The derived info record falls below its own level, which leaves two lines.
TEST(Logger, DerivedLoggerKeepsBaseUnchanged) {
  Capture cap;
  Logger base = cap.Make(Format::kJSON);
  Logger derived = base.With().Str("component", "a").Level(Level::kError).Logger();
  EXPECT_EQ(base.level(), Level::kDebug);
  EXPECT_EQ(derived.level(), Level::kError);
  base.Info().Msg("base");
  derived.Info().Msg("dropped");
  derived.Error().Msg("derived");
  auto lines = cap.writer->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].find("component"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("component":"a")"), std::string::npos);
}

// With no output a record is dropped before it is built: not even the time is
// read, for the logger itself or any logger derived from it.
TEST(Logger, WithoutOutputsDiscards) {
  int time_reads = 0;
  LoggerOptions options;
  options.now = [&] {
    ++time_reads;
    return kFixedTime;
  };
  Logger log(std::move(options));
  // Enabled answers true here although there is no output to write to, so it cannot be used to
  // tell whether a record will appear anywhere.
  EXPECT_TRUE(log.Error().Enabled());
  log.Error().Str("a", "b").Msg("nowhere");
  log.With().Str("component", "c").Logger().Warn().Msgf("{} {}", "also", "nowhere");
  log.WithLevel(Level::kDebug).Debug().Send();
  // The counting clock stands in for any work on the records: a single read would mean that one of
  // them had been built.
  EXPECT_EQ(time_reads, 0);

  Logger none;
  none.Error().Str("a", "b").Msg("nowhere");  // the default logger has no outputs either
}

// The cases cover an offset with minutes, a shift past midnight into the next day, and a moment
// before 1970. The added 999 milliseconds must be cut off, not rounded up to 06 seconds.
TEST(Format, RFC3339Offsets) {
  EXPECT_EQ(FormatRFC3339(kFixedTime, 0), "2024-03-01T11:00:05Z");
  EXPECT_EQ(FormatRFC3339(kFixedTime, -(5 * 3600 + 30 * 60)), "2024-03-01T05:30:05-05:30");
  EXPECT_EQ(FormatRFC3339(kFixedTime + std::chrono::milliseconds(999), 13 * 3600), "2024-03-02T00:00:05+13:00");
  EXPECT_EQ(FormatRFC3339(Time(std::chrono::seconds(-1)), 0), "1969-12-31T23:59:59Z");
}

}  // namespace
}  // namespace vivodareze::log
