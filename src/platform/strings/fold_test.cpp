/*
 * Checks the folding at its edges: the bytes next to the letters, bytes from 0x80 on, embedded
 * zeros and empty text.
 */
#include "platform/strings/fold.h"

#include <gtest/gtest.h>

namespace vivodareze::strings {
namespace {

TEST(FoldTest, OnlyASCIILettersFold) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Content-Length", "content-length", true},
      {"ABC", "abc", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"[", "{", false},            // "[" is "{" minus 0x20, but no letter
      {"@", "`", false},
      {"\xc3\x89", "\xc3\xa9", false},  // no Unicode folding
      {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // Asked in both orders, since folding only one side would pass one of them.
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(FoldTest, PrefixFolds) {
  EXPECT_TRUE(HasPrefixFold("Bearer abc", "bearer "));
  EXPECT_TRUE(HasPrefixFold("BASIC", "basic"));
  // An empty prefix matches any text, as zero bytes are compared.
  EXPECT_TRUE(HasPrefixFold("x", ""));
  EXPECT_FALSE(HasPrefixFold("bear", "bearer"));
  // The first six letters match; the seventh byte is "a" against the prefix's space.
  EXPECT_FALSE(HasPrefixFold("Bearerabc", "bearer "));
}

TEST(FoldTest, ToLowerFoldsOnlyASCIILetters) {
  EXPECT_EQ(ToLower("Content-TYPE: X"), "content-type: x");
  EXPECT_EQ(ToLower("@[`{"), "@[`{");  // next to the letters, and "[" is "{" minus 0x20
  EXPECT_EQ(ToLower("\xc3\x89"), "\xc3\x89");  // no Unicode folding
  // The length is given because a plain literal would end at the zero byte and leave "B" untested.
  EXPECT_EQ(ToLower(std::string_view("A\0B", 3)), std::string("a\0b", 3));
  EXPECT_EQ(ToLower(""), "");
}

}  // namespace
}  // namespace vivodareze::strings
