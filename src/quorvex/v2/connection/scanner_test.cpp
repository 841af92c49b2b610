#include "quorvex/v2/connection/scanner.h"

#include <gtest/gtest.h>

#include <string>

namespace vivodareze::quorvex::v2::connection {
namespace {

// Where the first value of `text` ends, the text handed over in two calls
// cut at `cut` (the second call sees the whole text, as a growing buffer
// does), or in one call when cut is the text's size.
Result<std::optional<size_t>> ScanCut(std::string_view text, size_t cut, bool at_end) {
  ValueScanner s;
  if (cut < text.size()) {
    auto first = s.Scan(text.substr(0, cut), false);
    if (!first) return first;
    if (*first) return first;
  }
  return s.Scan(text, at_end);
}

TEST(ValueScannerTest, FindsTheValuesEndWhereverTheTextIsCut) {
  const std::string long_text(3000, 'x');
  struct Case {
    std::string text;
    size_t end;  // where the first value ends
  } cases[] = {
      {R"({"a":"b"},1)", 9},
      {R"("plain")", 7},
      {R"("a\"b",)", 6},                            // an escaped quote
      {R"("a\\",)", 5},                             // an escaped backslash just before the closing quote
      {R"("\\\"\\",)", 8},                          // escapes one after the other
      {R"({"k":"]}\"[{"},)", 14},                   // brackets inside a string
      {R"([{"a":["x\\\\"]},"y"],)", 21},            // nested, escapes at the string's end
      {"{\"t\":\"" + long_text + "\"}]", long_text.size() + 8},
      {"\"" + std::string(1000, '\\') + "\",", 1002},  // a string of escaped backslashes
      {"12.5e3,", 6},
  };
  for (const auto& c : cases) {
    for (size_t cut = 1; cut <= c.text.size(); ++cut) {
      auto got = ScanCut(c.text, cut, false);
      ASSERT_TRUE(got.has_value()) << c.text << " cut at " << cut << ": " << got.error().Text();
      ASSERT_TRUE(got->has_value()) << c.text << " cut at " << cut;
      ASSERT_EQ(**got, c.end) << c.text << " cut at " << cut;
    }
  }
}

TEST(ValueScannerTest, AnUnendedStringWaitsForMoreAndFailsAtTheEnd) {
  for (std::string text : {R"("abc)", R"("abc\")", R"({"a":"b\\\")", R"(["x", "y)"}) {
    for (size_t cut = 1; cut <= text.size(); ++cut) {
      auto more = ScanCut(text, cut, false);
      ASSERT_TRUE(more.has_value()) << text << " cut at " << cut;
      EXPECT_FALSE(more->has_value()) << text << " cut at " << cut;
      EXPECT_FALSE(ScanCut(text, cut, true).has_value()) << text << " cut at " << cut;
    }
  }
}

}  // namespace
}  // namespace vivodareze::quorvex::v2::connection
