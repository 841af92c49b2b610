#include "platform/jsonscan/unescape.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/jsonscan/reader.h"
#include "platform/jsonscan/string_end.h"

namespace vivodareze::jsonscan {
namespace {

constexpr size_t kSlice = 16 << 10;  // the slices SkipString checks for UTF-8

// Every way the build and the processor have; kPlain first.
std::vector<UnescapeWay> Ways() {
  std::vector<UnescapeWay> ways;
  for (UnescapeWay way : {UnescapeWay::kPlain, UnescapeWay::kSSE2, UnescapeWay::kSqueeze}) {
    if (HasUnescapeWay(way)) ways.push_back(way);
  }
  return ways;
}

// simdjson's own decoding of the same string, as the reference.
std::string Reference(const std::string& quoted) {
  simdjson::ondemand::parser parser;
  simdjson::padded_string doc("[" + quoted + "]");
  simdjson::ondemand::document d;
  std::string_view s;
  auto err = parser.iterate(doc).get(d);
  if (!err) err = d.get_array().at(0).get_string().get(s);
  EXPECT_FALSE(err) << quoted;
  return std::string(s);
}

// Every kind of escape and byte a string can hold, in their escaped form.
const std::vector<std::string>& Escapes() {
  static const std::vector<std::string> escapes = {
      R"(\")", R"(\\)", R"(\/)", R"(\b)", R"(\f)", R"(\n)", R"(\r)", R"(\t)", R"(\u0001)", R"(\u003c)", R"(\u00e9)",
      R"(\u20AC)", R"(\u2028)", R"(\uD83D\uDE00)", R"(\ud83d\ude00)", R"(\ufffd)", "\xc3\xa9", "\xe2\x82\xac",
      "\xf0\x9f\x98\x80"};
  return escapes;
}

// The strings of the tables: each escape at every position around the
// 16- and 64-byte steps, near a slice's edge, and in a long run of them.
std::vector<std::string> Bodies() {
  std::vector<std::string> bodies = {"", "x", std::string(63, 'x'), std::string(64, 'x'), std::string(200'000, 'x')};
  for (const std::string& e : Escapes()) {
    for (size_t at = 0; at < 140; ++at) bodies.push_back(std::string(at, 'a') + e + std::string(70 - at % 9, 'b') + e);
    for (size_t back = 0; back < 14; ++back) bodies.push_back(std::string(kSlice - back, 'a') + e + "z");
    std::string dense;
    while (dense.size() < 3 * kSlice) dense += e + "ab";
    bodies.push_back(dense);
  }
  // Runs of backslashes (escaped backslashes, then an escaped quote) across
  // the blocks' edges.
  for (size_t at = 56; at < 70; ++at) {
    for (size_t run : {2, 4, 6, 64, 130}) bodies.push_back(std::string(at, 'a') + std::string(run, '\\') + "\\\"z");
  }
  return bodies;
}

// The reader's verdict on the string as a document's member read without
// decoding (as a message's header is read): where it ends, or nullopt.
std::optional<size_t> ReaderEnd(const std::string& quoted) {
  const std::string doc = "{\"p\":" + quoted + "}";
  std::optional<size_t> end;
  auto r = ReadAll(doc, {.framing = Framing::kStream, .fields = {"p"}, .decode_strings = false},
                   [&](const Document& d) -> Result<void> {
                     end = d.field(0)->raw.size();
                     return Ok();
                   });
  if (!r) return std::nullopt;
  return end;
}

// SkipString's answer, the same every way through the blocks.
std::optional<SkippedString> Skip(const std::string& text) {
  // Held apart so that a read past the text's end is caught.
  std::vector<char> held(text.begin(), text.end());
  const SkippedString skipped = SkipString(held.data(), held.data() + held.size());
  for (FrameBlocksWay way : {FrameBlocksWay::kPlain, FrameBlocksWay::kSSE2, FrameBlocksWay::kAVX2}) {
    const std::optional<SkippedString> other = SkipStringWith(way, held.data(), held.data() + held.size());
    if (!other) continue;
    EXPECT_EQ(other->next, skipped.next) << "way " << static_cast<int>(way);
    EXPECT_EQ(other->text_bound, skipped.text_bound) << "way " << static_cast<int>(way);
  }
  if (skipped.next == nullptr) return std::nullopt;
  // Pointing into the text this copy was made of.
  return SkippedString{.next = text.data() + (skipped.next - held.data()), .text_bound = skipped.text_bound};
}

std::optional<size_t> SkipEnd(const std::string& text) {
  const std::optional<SkippedString> skipped = Skip(text);
  if (!skipped) return std::nullopt;
  return static_cast<size_t>(skipped->next - text.data());
}

// A string whose room ends exactly at its capacity: its block holds no more
// (a longer store is caught by the address sanitizer).
std::string WithExactRoom(std::string_view text, size_t room) {
  std::string out;
  out.reserve(text.size() + room);  // from 30 bytes on, exactly that
  out += text;
  return out;
}

// Every way decodes as simdjson does, wherever the escape falls: after the
// text the string held, which stays.
TEST(AppendUnescaped, EveryWayDecodesAsTheParserWhereverTheEscapeFalls) {
  for (const std::string& body : Bodies()) {
    const std::string quoted = "\"" + body + "\"";
    const std::string want = "kept:" + Reference(quoted);
    for (UnescapeWay way : Ways()) {
      std::string got = "kept:";
      auto r = AppendUnescapedWay(way, quoted, got);
      ASSERT_TRUE(r.has_value()) << quoted.substr(0, 200) << ": " << r.error().Text();
      ASSERT_TRUE(got == want) << "way " << static_cast<int>(way) << ": " << quoted.substr(0, 200);
    }
    std::string best = "kept:";
    ASSERT_TRUE(AppendUnescaped(quoted, best).has_value());
    ASSERT_TRUE(best == want);
  }
  std::string out;
  ASSERT_TRUE(AppendUnescaped(R"("")", out).has_value());
  EXPECT_EQ(out, "");
}

// Decoded into room that ends exactly where the text does (as a joined body
// sized from the pieces' bounds): at every length around the 16- and 64-byte
// steps, after each kind of escape, and with runs of squeezed blocks before
// the end. Nothing is stored past the room, the string is not reallocated,
// and the text is the plain way's. A bound one byte short, or none, still
// decodes right.
TEST(AppendUnescaped, DecodesIntoRoomThatEndsWithTheText) {
  std::vector<std::string> bodies = Bodies();
  const std::string document = R"({\"_key\":\"k1\",\"v\":[1,\"a\\\/b \\\"q\\\"\"]},)";
  for (const std::string& e : Escapes()) {
    std::string run;
    while (run.size() < 300) run += document;
    for (size_t cut = 0; cut < 200; ++cut) bodies.push_back(run.substr(0, run.size() - cut) + e);
    for (size_t at = 0; at < 70; ++at) bodies.push_back(e + std::string(at, 'x'));
  }
  for (const std::string& body : bodies) {
    const std::string quoted = "\"" + body + "\"";
    std::string want = "kept:";
    if (!AppendUnescapedWay(UnescapeWay::kPlain, quoted, want)) continue;  // an escape cut in two
    const size_t text = want.size() - 5;
    if (5 + text < 30) continue;  // a shorter reserve is rounded up
    SCOPED_TRACE(quoted.substr(0, 200));
    // A cut that left a quote unescaped ends the string before its end.
    const std::optional<SkippedString> skipped = Skip(quoted);
    if (!skipped || skipped->next != quoted.data() + quoted.size()) continue;
    for (UnescapeWay way : Ways()) {
      SCOPED_TRACE(static_cast<int>(way));
      std::string out = WithExactRoom("kept:", skipped->text_bound);
      ASSERT_EQ(out.capacity(), 5 + skipped->text_bound);
      const char* block = out.data();
      ASSERT_TRUE(AppendUnescapedWay(way, quoted, out, skipped->text_bound).has_value());
      ASSERT_TRUE(out == want);
      EXPECT_EQ(out.data(), block);

      std::string exact = WithExactRoom("kept:", text);
      block = exact.data();
      ASSERT_TRUE(AppendUnescapedWay(way, quoted, exact, text).has_value());
      ASSERT_TRUE(exact == want);
      EXPECT_EQ(exact.data(), block);

      std::string too_short = WithExactRoom("kept:", text - 1);
      ASSERT_TRUE(AppendUnescapedWay(way, quoted, too_short, text - 1).has_value());
      ASSERT_TRUE(too_short == want);
      std::string unbounded = WithExactRoom("kept:", text - 1);
      ASSERT_TRUE(AppendUnescapedWay(way, quoted, unbounded, kNoTextBound).has_value());
      ASSERT_TRUE(unbounded == want);
    }
  }
}

TEST(AppendUnescaped, RefusesWhatIsNoJSONStringAndKeepsTheBuffer) {
  const struct {
    std::string quoted;
    std::string why;
  } cases[] = {
      {"abc", "not quoted"},
      {"\"", "not quoted"},
      {R"("a\x")", "offset 2: unknown escape"},
      {R"("a\u12")", "\\u escape cut off"},
      {R"("a\u12G4")", "bad \\u escape"},
      {R"("\ud83d")", "lone high surrogate"},
      {R"("\ud83dabcdef")", "lone high surrogate"},
      {R"("\ud83d\u0041")", "lone high surrogate"},
      {R"("\ude00")", "lone low surrogate"},
      {"\"a\nb\"", "control character"},
      {std::string("\"a") + '\0' + "b\"", "control character"},
      {R"("a"b")", "offset 2: unescaped quote"},
      {R"("ab\")", "escape cut off"},
  };
  for (const auto& c : cases) {
    for (UnescapeWay way : Ways()) {
      std::string out = "before";
      auto r = AppendUnescapedWay(way, c.quoted, out);
      ASSERT_FALSE(r.has_value()) << c.quoted;
      EXPECT_NE(r.error().Text().find(c.why), std::string::npos) << c.quoted << ": " << r.error().Text();
      EXPECT_EQ(out, "before") << c.quoted;
    }
  }
}

// A fault found in a short room is worded as with room for all, and
// leaves the text as it was.
TEST(AppendUnescaped, RefusesInAShortRoomAsWithRoomForAll) {
  for (const std::string& fault : {std::string("\\q"), std::string("\\ud83d"), std::string("\n")}) {
    for (size_t at : {size_t{0}, size_t{40}, size_t{63}, size_t{64}, size_t{200}}) {
      const std::string quoted = "\"" + std::string(at, 'a') + "\\\"" + fault + "tail\"";
      SCOPED_TRACE(quoted);
      std::string want = "kept:";
      auto plain = AppendUnescapedWay(UnescapeWay::kPlain, quoted, want);
      ASSERT_FALSE(plain.has_value());
      for (UnescapeWay way : Ways()) {
        for (size_t room : {size_t{30}, at + 2, quoted.size()}) {
          std::string out = WithExactRoom("kept:", room);
          auto r = AppendUnescapedWay(way, quoted, out, room);
          ASSERT_FALSE(r.has_value());
          EXPECT_EQ(r.error().Text(), plain.error().Text());
          EXPECT_EQ(out, "kept:");
        }
      }
    }
  }
}

// The end, and a bound on the text that is exact but for \u escapes.
TEST(SkipString, FindsTheEndAsTheReaderDoesWhereverTheEscapeFalls) {
  for (const std::string& body : Bodies()) {
    std::string text_of_body;
    ASSERT_TRUE(AppendUnescaped("\"" + body + "\"", text_of_body).has_value());
    const bool only_short_escapes = body.find("\\u") == std::string::npos;
    for (const std::string& after : {std::string(""), std::string(",\"x\":1}")}) {
      const std::string text = "\"" + body + "\"" + after;
      SCOPED_TRACE(text.substr(0, 200));
      const std::optional<SkippedString> got = Skip(text);
      ASSERT_TRUE(got.has_value());
      const auto end = static_cast<size_t>(got->next - text.data());
      EXPECT_EQ(end, body.size() + 2);
      EXPECT_EQ(ReaderEnd(text.substr(0, end)), end);
      if (only_short_escapes) {
        EXPECT_EQ(got->text_bound, text_of_body.size());
      } else {
        EXPECT_GE(got->text_bound, text_of_body.size());
        EXPECT_LT(got->text_bound, body.size());
      }
    }
  }
}

// Faults anywhere, at the block and slice edges too: every way of decoding
// and of finding the end reaches the verdict of the reader and the plain
// decoder, the same error text, and leaves the buffer as it was.
TEST(SkipString, RefusesWhatTheReaderAndTheDecoderRefuse) {
  const std::vector<std::string> faults = {
      "\n", std::string(1, '\0'), "\x1f", "\\\n",      // control characters, plain or escaped
      "\xc3", "\xe2\x82", "\x80", "\xff", "\xed\xa0\x80",  // not UTF-8
      "\\q", "\\u12G4", "\\ud83d", "\\ud83d\\u0041", "\\ude00",  // escapes the decoder refuses
      "\\\xff", "\\\xc3\xa9",  // an escaped byte that is not UTF-8, or not ASCII
  };
  for (const std::string& fault : faults) {
    for (size_t at : {size_t{0}, size_t{15}, size_t{16}, size_t{63}, size_t{64}, size_t{100}, kSlice - 2, kSlice - 1,
                      kSlice, kSlice + 1, 3 * kSlice + 5}) {
      const std::string body = std::string(at, 'a') + fault + std::string(40, 'b');
      const std::string quoted = "\"" + body + "\"";
      SCOPED_TRACE(::testing::PrintToString(fault) + " at " + std::to_string(at));
      std::string want = "kept:";
      auto plain = AppendUnescapedWay(UnescapeWay::kPlain, quoted, want);
      for (UnescapeWay way : Ways()) {
        std::string got = "kept:";
        auto r = AppendUnescapedWay(way, quoted, got);
        ASSERT_EQ(r.has_value(), plain.has_value());
        if (!r) {
          EXPECT_EQ(r.error().Text(), plain.error().Text());
        }
        EXPECT_TRUE(got == want);
      }
      EXPECT_EQ(SkipEnd(quoted), ReaderEnd(quoted));
    }
  }
  // Not closed: no end, whatever it ends with.
  const std::vector<std::string> open = {"\"", "\"abc", "\"abc\\", "\"abc\\\"", "\"" + std::string(kSlice, 'a')};
  for (const std::string& text : open) {
    EXPECT_EQ(SkipEnd(text), std::nullopt) << text.substr(0, 20);
  }
}

}  // namespace
}  // namespace vivodareze::jsonscan
