/*
 * Checks ReadKeyPair against json::Read, which serves as the reference for values and for error
 * texts. Fixed cases cover accepted and refused input, and a loop of random edits covers the texts
 * between them. Each test passes its texts to ExpectSameAsReference, so a shortcut that accepts,
 * refuses or decodes differently shows up as a mismatch.
 */
#include "pkg/sorveldb/key_pair.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/json/binding.h"

namespace vivodareze::sorveldb {
namespace {

// The general reader's answer, which ReadKeyPair must give for every text.
Result<std::vector<std::string>> Reference(std::string_view text) {
  std::vector<std::string> out;
  if (auto r = json::Read(text, out); !r) return Failure(r.error());
  return out;
}

void ExpectSameAsReference(std::string_view text) {
  auto got = ReadKeyPair(text);
  auto want = Reference(text);
  // ASSERT leaves this helper on a mismatch, so neither result is dereferenced below without
  // holding a value. It ends only the helper, not the calling test.
  ASSERT_EQ(got.has_value(), want.has_value()) << "text: " << text;
  if (want) {
    EXPECT_EQ(*got, *want) << "text: " << text;
  } else {
    EXPECT_EQ(got.error().Text(), want.error().Text()) << "text: " << text;
  }
}

TEST(ReadKeyPair, ReadsPairsAsTheGeneralReaderDoes) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {R"(["k1","_abc123"])", {"k1", "_abc123"}},
      {" [ \"k\" ,\t\"r\"\r\n] ", {"k", "r"}},
      {"[]", {}},
      {R"([""])", {""}},
      {R"(["a","b","c"])", {"a", "b", "c"}},
      {R"(["a key that is longer than sixteen bytes","rev"])", {"a key that is longer than sixteen bytes", "rev"}},
      {"[\"k\xC3\xA9y \xE2\x82\xAC \xF0\x9F\x98\x80\",\"r\"]", {"k\xC3\xA9y \xE2\x82\xAC \xF0\x9F\x98\x80", "r"}},
      // Escapes are decoded, and bytes that are not UTF-8 replaced, as the
      // general reader does.
      {R"(["a\"b\\c\/d\u00e9","r"])", {"a\"b\\c/d\xC3\xA9", "r"}},
      {"[\"a\xFF\",\"r\"]", {"a\xEF\xBF\xBD", "r"}},
      {"[\"\xC3\",\"r\"]", {"\xEF\xBF\xBD", "r"}},
  };
  // The literal values catch a change that shifts both readers alike, which the comparison with
  // the reference alone would miss.
  for (const auto& c : cases) {
    auto got = ReadKeyPair(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text;
    ExpectSameAsReference(c.text);
  }
  // Nulls are the general reader's to read.
  for (const char* text : {"null", "[\"k\",null]", "[null,null]"}) ExpectSameAsReference(text);
}

TEST(ReadKeyPair, RefusesWhatTheGeneralReaderRefusesWithItsError) {
  for (const char* bad : {"", " ", "[", "]", "[\"k\"", "[\"k\",]", "[,\"k\"]", "[\"k\" \"r\"]", "[\"k\"]]",
                          "[\"k\"] x", "[\"k\",\"r\"],", "[\"k\",1]", "[[\"k\"]]", "[\"k\",{}]",
                          "{\"k\":\"r\"}", "\"k\"", "[\"k\x01\"]", "[\"k\tr\"]", "[\"k\\x\"]",
                          "[\"k\\u12\"]", "[\"unterminated]", "['k']"}) {
    auto got = ReadKeyPair(bad);
    auto want = Reference(bad);
    // Guards the list itself: a text the reference accepts does not belong among the refused ones.
    EXPECT_FALSE(want) << "the reference accepts: " << bad;
    ExpectSameAsReference(bad);
  }
  // An embedded NUL byte ends nothing: it is a control character in a string.
  ExpectSameAsReference(std::string("[\"k\0\",\"r\"]", 10));
}

TEST(ReadKeyPair, MutatedTextsGetTheGeneralReadersAnswer) {
  const std::vector<std::string> seeds = {R"(["key/with:odd chars","_rev1"])", " [ \"a\" , \"b\" ] ",
                                          "[\"k\xC3\xA9\",\"r\\u00e9\"]", "[]"};
  // The literal has 19 characters; the length 20 takes in its terminating NUL as well, so that NUL
  // bytes are also tried.
  const std::string alphabet = std::string("[]\",\\ \t:{}0aZ\x01\x7F\x80\xC3\xA9\xFF", 20);
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(44);
  for (int i = 0; i < 20000; ++i) {
    std::string text = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      const char c = alphabet[rng() % alphabet.size()];
      // The position may equal the length, which lets an insert append. Erase and overwrite do
      // nothing there, so a text can come through unedited.
      const std::size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
      switch (rng() % 3) {
        case 0: text.insert(at, 1, c); break;
        case 1: if (at < text.size()) text.erase(at, 1); break;
        default: if (at < text.size()) text[at] = c; break;
      }
    }
    ExpectSameAsReference(text);
    // Stops at the first differing text instead of reporting up to 20000 of them.
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace vivodareze::sorveldb
