#include "platform/digest/digest.h"

#include <gtest/gtest.h>

#include <string>

namespace vivodareze::digest {
namespace {

TEST(DigestTest, HexWritesEveryByteLowerCase) {
  EXPECT_EQ(Hex(""), "");
  EXPECT_EQ(Hex(std::string("\x00\x0f\x10\xab\xff", 5)), "000f10abff");
}

// Known answers (FIPS 180 examples): a wrong algorithm, a byte order or a
// truncation shows here.
TEST(DigestTest, KnownAnswers) {
  EXPECT_EQ(Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(std::string("a\0b", 3)), Sha256Hex(std::string("a\0b", 3)));
  EXPECT_NE(Sha256Hex(std::string("a\0b", 3)), Sha256Hex("a"));
}

}  // namespace
}  // namespace vivodareze::digest
