// The head-byte layout: types, sizes, first members and compact varints,
// checked byte for byte against hand-made encodings.
#include <gtest/gtest.h>

#include "trenbin/testing/test_util.h"
#include "trenbin/slice.h"

namespace vivodareze::trenbin {
namespace {

using testing::Hex;
using testing::S;

TEST(LayoutTest, EveryHeadHasOneTypeAndSizeRule) {
  struct Range {
    int from, to;
    ValueType type;
  };
  const Range ranges[] = {
      {0x00, 0x00, ValueType::None},     {0x01, 0x09, ValueType::Array},    {0x0a, 0x12, ValueType::Object},
      {0x13, 0x13, ValueType::Array},    {0x14, 0x14, ValueType::Object},   {0x15, 0x16, ValueType::None},
      {0x17, 0x17, ValueType::Illegal},  {0x18, 0x18, ValueType::Null},     {0x19, 0x1a, ValueType::Bool},
      {0x1b, 0x1b, ValueType::Double},   {0x1c, 0x1c, ValueType::UTCDate},  {0x1d, 0x1d, ValueType::External},
      {0x1e, 0x1e, ValueType::MinKey},   {0x1f, 0x1f, ValueType::MaxKey},   {0x20, 0x27, ValueType::Int},
      {0x28, 0x2f, ValueType::UInt},     {0x30, 0x3f, ValueType::SmallInt}, {0x40, 0xbf, ValueType::String},
      {0xc0, 0xc7, ValueType::Binary},   {0xc8, 0xd7, ValueType::BCD},      {0xd8, 0xef, ValueType::None},
      {0xf0, 0xff, ValueType::Custom},
  };
  int covered = 0;
  for (const auto& r : ranges) {
    // h is an int so that it can pass 0xff; a byte would wrap to 0 and never leave the last range.
    for (int h = r.from; h <= r.to; ++h, ++covered) {
      EXPECT_EQ(TypeOfHead(static_cast<std::uint8_t>(h)), r.type) << "head " << h;
    }
  }
  // A gap between ranges lowers this count and an overlap raises it, so edited rows must still
  // cover each head once.
  EXPECT_EQ(covered, 256);
}

TEST(LayoutTest, ByteSizeOfEncodings) {
  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t size;
  };
  // 127 is the first length past the short strings: head 0xbe, with 0xbe - 0x40 = 126, is the last
  // of those, and 0xbf carries an 8-byte length instead.
  const std::string s127(127, 'x');
  // A size counts the head, any length field and the body. Binary head 0xc7 has 0xc7 - 0xbf = 8
  // length bytes, so a 2-byte body makes 1 + 8 + 2 = 11. Array lengths differ: they already hold
  // the total, like the 05 in [1,2,3].
  const Case cases[] = {
      {"none", Hex("00"), 1},
      {"empty array", Hex("01"), 1},
      {"empty object", Hex("0a"), 1},
      {"null", Hex("18"), 1},
      {"double", Hex("1b 00 00 00 00 00 00 f8 3f"), 9},
      {"utc date", Hex("1c dc 05 00 00 00 00 00 00"), 9},
      {"int 1 byte", Hex("20 ff"), 2},
      {"int 8 bytes", Hex("27 ff ff ff ff ff ff ff ff"), 9},
      {"uint 1 byte", Hex("28 ff"), 2},
      {"empty string", Hex("40"), 1},
      {"string 126", std::string(1, '\xbe') + std::string(126, 'a'), 127},
      {"long string 127", Hex("bf 7f 00 00 00 00 00 00 00") + s127, 136},
      {"empty binary", Hex("c0 00"), 2},
      {"binary 8-byte length", Hex("c7 02 00 00 00 00 00 00 00 aa bb"), 11},
      {"bcd 1-byte length", Hex("c8 01 aa"), 3},
      {"bcd d0", Hex("d0 02 aa bb"), 4},
      {"custom f0", Hex("f0 aa"), 2},
      {"custom f3", Hex("f3 01 02 03 04 05 06 07 08"), 9},
      {"custom f4", Hex("f4 02 aa bb"), 4},
      {"custom fd", Hex("fd 01 00 00 00 00 00 00 00 aa"), 10},
      {"array [1,2,3]", Hex("02 05 31 32 33"), 5},
      {"array 2-byte length", Hex("03 0c 00 00 00 00 00 00 00 31 32 33"), 12},
      {"compact array", Hex("13 06 31 32 33 03"), 6},
  };
  for (const auto& c : cases) {
    auto size = S(c.bytes).ByteSize();
    ASSERT_TRUE(size) << c.name << ": " << size.error().Text();
    EXPECT_EQ(*size, c.size) << c.name;
  }
  // An empty byte sequence sizes as one byte of type None.
  auto empty = Slice().ByteSize();
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 1u);
}

TEST(LayoutTest, HeadsWithoutSizeRuleAreRefused) {
  // 0xcf and 0xd7 are typed BCD but have no size rule: refused like the
  // unassigned heads, never aborting.
  for (int h : {0x15, 0x16, 0xcf, 0xd7, 0xd8, 0xe0, 0xef}) {
    // Sixteen bytes leave room for a full header, so the refusal comes from the head and not from
    // input that is cut off, which is a different error.
    const std::string bytes(16, static_cast<char>(h));
    auto size = S(bytes).ByteSize();
    ASSERT_FALSE(size) << h;
    EXPECT_TRUE(IsInternal(size.error())) << h;
  }
  EXPECT_TRUE(S(Hex("cf")).IsBCD());
  EXPECT_TRUE(S(Hex("15")).IsNone());
}

TEST(LayoutTest, EmptySliceAnswersNoneToEveryPredicate) {
  Slice s;
  EXPECT_TRUE(s.IsNone());
  // With no head byte to read, both truth predicates are false: IsFalse is not the negation of
  // IsTrue.
  EXPECT_FALSE(s.IsTrue());
  EXPECT_FALSE(s.IsFalse());
  EXPECT_FALSE(s.IsEmptyArray());
  EXPECT_FALSE(s.IsEmptyObject());
  EXPECT_FALSE(s.IsNull());
  EXPECT_FALSE(s.IsSorted());
}

TEST(LayoutTest, IntegerBodies) {
  struct Case {
    std::string bytes;
    std::int64_t value;
  };
  // Bodies are little-endian, and signed ones extend their top bit: 21 7f ff is 0xff7f, or -129,
  // while 28 ff is unsigned and stays 255. Positive 32768 needs a third byte, since 00 80 alone
  // reads as -32768. Small heads hold the value themselves: 0x3a - 0x40 = -6.
  const Case cases[] = {
      {Hex("3a"), -6},
      {Hex("3f"), -1},
      {Hex("39"), 9},
      {Hex("30"), 0},
      {Hex("20 ff"), -1},
      {Hex("27 ff ff ff ff ff ff ff ff"), -1},
      {Hex("28 ff"), 255},
      {Hex("21 7f ff"), -129},
      {Hex("22 00 80 00"), 32768},
      {Hex("21 00 80"), -32768},
  };
  for (const auto& c : cases) {
    auto v = S(c.bytes).GetInt();
    ASSERT_TRUE(v) << S(c.bytes).String();
    EXPECT_EQ(*v, c.value) << S(c.bytes).String();
  }
}

TEST(LayoutTest, FirstMemberOffsetsAndCounts) {
  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t count;
    std::string first;  // bytes of member 0
  };
  // The first two layouts store no count: 5 total bytes less the 2 before the first member leave
  // three 1-byte members. The indexed value stores count 2 after its length and ends in the member
  // offsets 03 04; the compact one ends in its count.
  const Case cases[] = {
      {"1-byte length", Hex("02 05 31 32 33"), 3, Hex("31")},
      // Offsets 3 and 5 hold zero, so the first member stands at 9.
      {"2-byte length", Hex("03 0c 00 00 00 00 00 00 00 31 32 33"), 3, Hex("31")},
      {"indexed", Hex("06 08 02 31 41 61 03 04"), 2, Hex("31")},
      {"compact", Hex("13 06 31 32 33 03"), 3, Hex("31")},
      {"single member indexed", Hex("06 06 01 41 61 03"), 1, Hex("41 61")},
  };
  for (const auto& c : cases) {
    auto n = S(c.bytes).Length();
    ASSERT_TRUE(n) << c.name << ": " << n.error().Text();
    EXPECT_EQ(*n, c.count) << c.name;
    auto first = S(c.bytes).At(0);
    ASSERT_TRUE(first) << c.name;
    auto size = first->ByteSize();
    ASSERT_TRUE(size);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(first->data()), *size), c.first) << c.name;
  }
}

TEST(LayoutTest, CompactValueWithTwoByteLengthVarint) {
  // 197 members 0x30 after a 2-byte varint and before the 2-byte count:
  // total 200 = varint 0xc8 0x01, first member at offset 3.
  std::string bytes = Hex("13 c8 01") + std::string(195, '\x30') + Hex("01 c3");
  // One head byte, 2 for the varint, 195 members and 2 for the count make 200. The varint reads
  // 0x48 + (1 << 7) = 72 + 128.
  ASSERT_EQ(bytes.size(), 200u);
  auto size = S(bytes).ByteSize();
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 200u);
  auto n = S(bytes).Length();
  ASSERT_TRUE(n) << n.error().Text();
  // The count is read backwards from the last byte: 0xc3 gives 67 and 0x01 adds 128, hence 195.
  EXPECT_EQ(*n, 195u);
  auto last = S(bytes).At(194);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->data() - reinterpret_cast<const std::uint8_t*>(bytes.data()), 3 + 194);
}

TEST(LayoutTest, TypeAssertions) {
  auto r = S(Hex("41 61")).AssertTypeAny({ValueType::Int, ValueType::UInt});
  ASSERT_FALSE(r);
  // A set of accepted types is listed in brackets with quoted names; AssertType below names its
  // one type alone.
  EXPECT_EQ(r.error().Text(), "expected types '[\"Int\" \"UInt\"]', got 'String'");
  EXPECT_NE(As<InvalidTypeError>(r.error()), nullptr);
  auto one = S(Hex("18")).AssertType(ValueType::Bool);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().Text(), "expected type 'Bool', got 'Null'");
  EXPECT_TRUE(S(Hex("18")).AssertType(ValueType::Null));
}

TEST(LayoutTest, SortedOnlyForIndexedSortedObjects) {
  // A lone head is enough, as sortedness is read from it and not found by comparing keys.
  EXPECT_TRUE(S(Hex("0b")).IsSorted());
  EXPECT_TRUE(S(Hex("0e")).IsSorted());
  EXPECT_FALSE(S(Hex("0a")).IsSorted());
  EXPECT_FALSE(S(Hex("0f")).IsSorted());
  EXPECT_FALSE(S(Hex("14")).IsSorted());
}

TEST(LayoutTest, NamesOfTypesAndLengths) {
  EXPECT_EQ(String(ValueType::UTCDate), "UTCDate");
  EXPECT_EQ(String(ValueType::Custom), "Custom");
  EXPECT_EQ(String(ValueLength{1234}), "1234");
  // The text is the hex of the whole slice, though 31 alone is already a complete value.
  EXPECT_EQ(S(Hex("31 32")).String(), "3132");
}

}  // namespace
}  // namespace vivodareze::trenbin
