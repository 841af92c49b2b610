// The builder's output, byte for byte, and values built, read back and
// dumped as JSON.
#include "trenbin/builder.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "trenbin/testing/test_util.h"

namespace vivodareze::trenbin {
namespace {

using testing::Hex;

// Runs fill on a fresh builder and copies the result out before the builder is destroyed, since
// Bytes returns a view into its buffer. The fill must close whatever it opens: with a value still
// open, Bytes fails, the test is marked as failed and an empty string comes back. EXPECT is used
// because ASSERT needs a function that returns void.
std::string Build(const std::function<void(Builder&)>& fill, BuilderOptions options = {}) {
  Builder b(options);
  fill(b);
  auto bytes = b.Bytes();
  EXPECT_TRUE(bytes) << bytes.error().Text();
  if (!bytes) return {};
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

// A failed ASSERT in this helper, and in Open and Close below, leaves just the helper; the calling
// test is marked as failed but runs on.
void Add(Builder& b, const Value& v) { ASSERT_TRUE(b.AddValue(v)); }
void Open(Builder& b, bool object, bool unindexed = false) {
  ASSERT_TRUE(object ? b.OpenObject(unindexed) : b.OpenArray(unindexed));
}
void Close(Builder& b) {
  auto r = b.Close();
  ASSERT_TRUE(r) << r.error().Text();
}

// Both sides of a byte comparison go through this, so a mismatch prints as readable hex instead of
// raw bytes.
std::string HexOf(const std::string& bytes) { return Slice::FromString(bytes).String(); }

// Checks the smallest encoding of each scalar on both sides of the points where its width changes.
// For -129 the builder takes the complement, 128, which has 8 significant bits; 8 / 8 + 1 gives
// two bytes, so the head is 0x1f + 2 = 0x21 and the bytes are 7f ff. For the unsigned 10, four
// significant bits round up to one byte under head 0x28.
TEST(BuilderTest, ScalarEncodings) {
  using std::chrono::milliseconds;
  using std::chrono::microseconds;
  using Clock = std::chrono::system_clock;
  // A Value holds texts and binary data as views, so this array and the two strings are locals
  // that outlive the table. At 300 bytes the length no longer fits one byte: 300 is 0x012c, stored
  // low byte first as 2c 01.
  const std::uint8_t bin300[300] = {};
  // 126 is the longest text whose length fits in the head, 0x40 + 126 = 0xbe. One byte more moves
  // to head 0xbf with an 8-byte length.
  const std::string a126(126, 'a');
  const std::string a127(127, 'a');
  struct Case {
    const char* name;
    Value value;
    std::string want;
  };
  // The date of -0.5 ms must come out as -1, all bytes ff, so the conversion to milliseconds
  // rounds down; rounding toward zero would give 0. The date of 1500 ms is 0x05dc, stored as dc
  // 05.
  const Case cases[] = {
      {"int 10", NewIntValue(10), Hex("20 0a")},
      {"int -7", NewIntValue(-7), Hex("20 f9")},
      {"int -128", NewIntValue(-128), Hex("20 80")},
      {"int 128", NewIntValue(128), Hex("21 80 00")},
      {"int -129", NewIntValue(-129), Hex("21 7f ff")},
      {"int 32768", NewIntValue(32768), Hex("22 00 80 00")},
      {"int max", NewIntValue(std::numeric_limits<std::int64_t>::max()), Hex("27 ff ff ff ff ff ff ff 7f")},
      {"int min", NewIntValue(std::numeric_limits<std::int64_t>::min()), Hex("27 00 00 00 00 00 00 00 80")},
      {"int 2^31", NewIntValue(std::int64_t{1} << 31), Hex("24 00 00 00 80 00")},
      {"int -6", NewIntValue(-6), Hex("3a")},
      {"int 0", NewIntValue(0), Hex("30")},
      {"uint 9", NewUIntValue(9), Hex("39")},
      {"uint 10", NewUIntValue(10), Hex("28 0a")},
      {"uint 256", NewUIntValue(256), Hex("29 00 01")},
      {"uint max", NewUIntValue(std::numeric_limits<std::uint64_t>::max()), Hex("2f ff ff ff ff ff ff ff ff")},
      {"double 1.5", NewDoubleValue(1.5), Hex("1b 00 00 00 00 00 00 f8 3f")},
      {"date +1.5s", NewUTCDateValue(Clock::time_point(milliseconds(1500))), Hex("1c dc 05 00 00 00 00 00 00")},
      {"date -0.5ms", NewUTCDateValue(Clock::time_point(microseconds(-500))), Hex("1c ff ff ff ff ff ff ff ff")},
      {"string 126", NewStringValue(a126), std::string(1, '\xbe') + std::string(126, 'a')},
      {"string 127", NewStringValue(a127), Hex("bf 7f 00 00 00 00 00 00 00") + std::string(127, 'a')},
      {"empty binary", NewBinaryValue({}), Hex("c0 00")},
      {"binary 300", NewBinaryValue(bin300), Hex("c1 2c 01") + std::string(300, '\0')},
      {"null", NullValue(), Hex("18")},
      {"true", NewBoolValue(true), Hex("1a")},
      {"false", NewBoolValue(false), Hex("19")},
      {"min key", NewTypedValue(ValueType::MinKey), Hex("1e")},
      {"illegal", NewTypedValue(ValueType::Illegal), Hex("17")},
  };
  // A new builder per case means the scalar is the whole output, with no enclosing array and
  // nothing carried over from the case before.
  for (const auto& c : cases) {
    EXPECT_EQ(HexOf(Build([&](Builder& b) { Add(b, c.value); })), HexOf(c.want)) << c.name;
  }
}

// Pins down which layout Close picks. The stored length counts the whole value, including the
// head, the length field and the index table or member count where there is one, so adding a
// member can also widen the fields around it.
TEST(BuilderTest, CompoundLayouts) {
  const std::string s200(200, 'x');
  const std::string s100(100, 'y');
  struct Case {
    const char* name;
    std::function<void(Builder&)> fill;
    std::string want;
    BuilderOptions options;
  };
  // An empty array or object shrinks to a single head byte whether it was opened in the compact
  // form or not, so the first four cases need just two distinct results.
  const Case cases[] = {
      {"empty array", [](Builder& b) { Open(b, false); Close(b); }, Hex("01")},
      {"empty object", [](Builder& b) { Open(b, true); Close(b); }, Hex("0a")},
      {"empty unindexed array", [](Builder& b) { Open(b, false, true); Close(b); }, Hex("01")},
      {"empty unindexed object", [](Builder& b) { Open(b, true, true); Close(b); }, Hex("0a")},
      {"[1,2,3]",
       [](Builder& b) {
         // Three members of one byte each need no index table: two bytes in front plus three
         // members give the length 05, and a reader can divide to find the count.
         Open(b, false);
         for (int i = 1; i <= 3; ++i) Add(b, NewIntValue(i));
         Close(b);
       },
       Hex("02 05 31 32 33")},
      {"[1,2,3] unindexed option",
       [](Builder& b) {
         // The compact form puts the member count behind the members, so the total is 1 + 1 + 3 +
         // 1 = 6 and the last byte is 03.
         Open(b, false);
         for (int i = 1; i <= 3; ++i) Add(b, NewIntValue(i));
         Close(b);
       },
       Hex("13 06 31 32 33 03"), BuilderOptions{.BuildUnindexedArrays = true}},
      {"[1]", [](Builder& b) { Open(b, false); Add(b, NewIntValue(1)); Close(b); }, Hex("02 03 31")},
      {"[\"ab\"]", [](Builder& b) { Open(b, false); Add(b, NewStringValue("ab")); Close(b); }, Hex("02 05 42 61 62")},
      {"[1,\"a\"]",
       [](Builder& b) {
         // The members differ in size, one byte for the 1 and two for the text, so a count and an
         // index table are needed. Members start at offset 3, after head, length and count; the
         // table at the end holds 03 and 04, and the total is 3 + 3 + 2 = 8.
         Open(b, false);
         Add(b, NewIntValue(1));
         Add(b, NewStringValue("a"));
         Close(b);
       },
       Hex("06 08 02 31 41 61 03 04")},
      {"[[],5]",
       [](Builder& b) {
         // The inner empty array closes to one byte, the same size as the 5, so the outer array
         // needs no table. The inner value was already counted as a member when it was opened.
         Open(b, false);
         Open(b, false);
         Close(b);
         Add(b, NewIntValue(5));
         Close(b);
       },
       Hex("02 04 01 35")},
      {"253 ones",
       [](Builder& b) {
         // The largest array of one-byte members with a one-byte length: 2 + 253 = 255, or ff.
         Open(b, false);
         for (int i = 0; i < 253; ++i) Add(b, NewIntValue(1));
         Close(b);
       },
       Hex("02 ff") + std::string(253, '1')},
      {"254 ones",
       [](Builder& b) {
         // One member more would make 256, which a single byte can't hold. The length grows to two
         // bytes and the members now start at offset 9 behind zero padding, so the total is 9 +
         // 254 = 263, stored as 07 01.
         Open(b, false);
         for (int i = 0; i < 254; ++i) Add(b, NewIntValue(1));
         Close(b);
       },
       Hex("03 07 01 00 00 00 00 00 00") + std::string(254, '1')},
      {"200 and 100 byte strings",
       [&](Builder& b) {
         // Here length, count and offsets take two bytes each. The first text needs 9 + 200 = 209
         // bytes and the second 1 + 100 = 101, so the offsets are 9 and 218 (da 00), and the total
         // is 9 + 209 + 101 + 4 = 323, stored as 43 01.
         Open(b, false);
         Add(b, NewStringValue(s200));
         Add(b, NewStringValue(s100));
         Close(b);
       },
       Hex("07 43 01 02 00 00 00 00 00 bf c8 00 00 00 00 00 00 00") + s200 + Hex("a4") + s100 + Hex("09 00 da 00")},
      {"{a:1}",
       [](Builder& b) {
         // An object with one member has nothing to sort and closes in the compact form without
         // the option: total 6, then key, value and the count 01.
         Open(b, true);
         Add(b, NewStringValue("a"));
         Add(b, NewIntValue(1));
         Close(b);
       },
       Hex("14 06 41 61 31 01")},
      {"{b:1,a:2}",
       [](Builder& b) {
         // The members stay in the order they were written; just the index table is sorted. Key a
         // lies at offset 6 and b at 3, so the table reads 06 03.
         Open(b, true);
         Add(b, NewStringValue("b"));
         Add(b, NewIntValue(1));
         Add(b, NewStringValue("a"));
         Add(b, NewIntValue(2));
         Close(b);
       },
       Hex("0b 0b 02 41 62 31 41 61 32 06 03")},
      {"{b:1,a:2} unindexed option",
       [](Builder& b) {
         // The compact form has no table, so b stays in front of a, and the total drops from 11 to
         // 2 + 6 + 1 = 9.
         Open(b, true);
         Add(b, NewStringValue("b"));
         Add(b, NewIntValue(1));
         Add(b, NewStringValue("a"));
         Add(b, NewIntValue(2));
         Close(b);
       },
       Hex("14 09 41 62 31 41 61 32 02"), BuilderOptions{.BuildUnindexedObjects = true}},
      {"{a:[1],b:null}",
       [](Builder& b) {
         // The array opened after the key becomes that key's value, so offsets are kept for the
         // keys alone. The first member takes 2 + 3 bytes from offset 3, which puts b at 8.
         Open(b, true);
         Add(b, NewStringValue("a"));
         Open(b, false);
         Add(b, NewIntValue(1));
         Close(b);
         Add(b, NewStringValue("b"));
         Add(b, NullValue());
         Close(b);
       },
       Hex("0b 0d 02 41 61 02 03 31 41 62 18 03 08")},
      {"125 zeros compact",
       [](Builder& b) {
         // The compact length field counts itself. With one length byte the total would be 128,
         // which doesn't fit seven bits; a second byte makes it 129, written low seven bits first
         // as 81 01. The count 125 still fits one byte, 7d.
         Open(b, false, true);
         for (int i = 0; i < 125; ++i) Add(b, NewIntValue(0));
         Close(b);
       },
       Hex("13 81 01") + std::string(125, '0') + Hex("7d")},
      {"130 zeros compact",
       [](Builder& b) {
         // The count 130 needs two bytes as well, so the total is 1 + 2 + 130 + 2 = 135, or 87 01.
         // The count is laid down in reverse, 01 82, so that it can be read backwards from the end
         // of the value.
         Open(b, false, true);
         for (int i = 0; i < 130; ++i) Add(b, NewIntValue(0));
         Close(b);
       },
       Hex("13 87 01") + std::string(130, '0') + Hex("01 82")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HexOf(Build(c.fill, c.options)), HexOf(c.want)) << c.name;
  }
}

// Bytes must compare as unsigned: 0xc3 comes after the letter b at 0x62, while a signed comparison
// would put it first. A key that is the start of another sorts before it, so a precedes ab.
TEST(BuilderTest, KeysSortByUnsignedBytesWithPrefixFirst) {
  const std::string bytes = Build([](Builder& b) {
    Open(b, true);
    for (const char* k : {"ab", "a", "b", "\xc3\xa9", "A"}) {
      Add(b, NewStringValue(k));
      Add(b, NullValue());
    }
    Close(b);
  });
  auto s = Slice::FromString(bytes);
  std::vector<std::string> order;
  // KeyAt follows the sorted index rather than the order of writing, which is what makes the order
  // visible here.
  for (ValueLength i = 0; i < 5; ++i) {
    auto k = s.KeyAt(i);
    ASSERT_TRUE(k);
    order.push_back(*k->GetString());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"A", "a", "ab", "b", "\xc3\xa9"}));
  // Binary search (more than 3 members) finds every key.
  for (const char* k : {"ab", "a", "b", "\xc3\xa9", "A"}) {
    auto v = s.Get(k);
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->IsNull()) << k;
  }
}

// Each refusal runs on its own builder, because an open value or a pending key left behind would
// change the outcome of the next one.
TEST(BuilderTest, Refusals) {
  {
    Builder b;
    Open(b, true);
    // An object takes a key first, so an integer in that place is refused before its offset is
    // recorded.
    auto r = b.AddValue(NewIntValue(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "builder key must be string");
    // The refused value left no member behind.
    Close(b);
    EXPECT_EQ(HexOf(std::string(reinterpret_cast<const char*>(b.Bytes()->data()), b.Bytes()->size())), "0a");
  }
  {
    Builder b;
    Open(b, false);
    auto bytes = b.Bytes();
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().Text(), "builder not closed");
    EXPECT_TRUE(IsBuilderNotClosed(b.Slice().error()));
  }
  {
    Builder b;
    auto r = b.Close();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "builder need open array or object");
  }
  {
    // Without a pending key there is nothing the new array could belong to. After k is written a
    // value is due, so a second key is refused with a different error.
    Builder b;
    Open(b, true);
    EXPECT_TRUE(IsBuilderNeedOpenArray(b.OpenArray().error()));
    ASSERT_TRUE(b.AddKey("k"));
    EXPECT_TRUE(IsBuilderKeyAlreadyWritten(b.AddKey("j").error()));
  }
  {
    Builder b;
    Open(b, false);
    // A text passed to AddValue inside an array is a plain member, but AddKey insists on an object
    // as the innermost open value.
    EXPECT_TRUE(IsBuilderNeedOpenObject(b.AddKey("k").error()));
  }
  struct Bad {
    Value value;
    std::string text;
  };
  // Reaches External through the head byte of an encoded value, while the case before it sets the
  // type directly; both routes must be refused alike.
  const std::string ext = Hex("1d 00 00 00 00 00 00 00 00");
  // Covers a missing type, types the builder won't write, a type whose data has the wrong
  // alternative, and a number outside the known types.
  const Bad bad[] = {
      {Value{}, "Cannot set a ValueType::None"},
      {NewSliceValue(Slice()), "Cannot set a ValueType::None"},
      {NewTypedValue(ValueType::External), "External not supported"},
      {NewSliceValue(Slice::FromString(ext)), "External not supported"},
      {NewTypedValue(ValueType::BCD), "Not implemented"},
      {NewTypedValue(ValueType::Custom), "Cannot set a ValueType::Custom with this method"},
      {Value{ValueType::Bool, std::int64_t{1}}, "Value data does not match its type"},
      {Value{static_cast<ValueType>(42)}, "Cannot set a value of an unknown ValueType"},
  };
  for (const auto& c : bad) {
    Builder b;
    // The open array makes leftovers visible: a stray byte or a recorded offset would keep it from
    // closing to the single byte of an empty array.
    Open(b, false);
    auto r = b.AddValue(c.value);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.text);
    Close(b);
    EXPECT_EQ(b.Bytes()->size(), 1u) << c.text;  // nothing written: []
  }
  // The same refusal without an open array, checked by the type of the error instead of its text.
  EXPECT_NE(As<BuilderUnexpectedTypeError>(Builder().AddValue(Value{}).error()), nullptr);
}

// Duplicates are looked for at Close, so both writes of the key a succeed and the error appears
// when the object is laid out. The values 0 and 1 differ, which shows that the keys alone decide.
TEST(BuilderTest, AttributeUniqueness) {
  BuilderOptions check{.CheckAttributeUniqueness = true};
  Builder dup(check);
  Open(dup, true);
  for (int i = 0; i < 2; ++i) {
    Add(dup, NewStringValue("a"));
    Add(dup, NewIntValue(i));
  }
  auto r = dup.Close();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "duplicate key name");

  Builder ok(check);
  Open(ok, true);
  Add(ok, NewStringValue("a"));
  Add(ok, NewIntValue(1));
  Add(ok, NewStringValue("b"));
  Add(ok, NewIntValue(2));
  EXPECT_TRUE(ok.Close());

  // A single member takes the compact layout even with the check switched on, and must close
  // without an error.
  Builder one(check);
  Open(one, true);
  Add(one, NewStringValue("a"));
  Add(one, NewIntValue(1));
  EXPECT_TRUE(one.Close());
}

TEST(BuilderTest, CopiesEncodedSlicesAsFinishedMembers) {
  // These five bytes are a finished array and must count as one member. If their contents were
  // taken as separate members, the JSON would read [1,2,3,4].
  const std::string inner = Hex("02 05 31 32 33");
  const std::string bytes = Build([&](Builder& b) {
    Open(b, false);
    Add(b, NewSliceValue(Slice::FromString(inner)));
    Add(b, NewIntValue(4));
    Close(b);
  });
  auto json = Slice::FromString(bytes).JSONString();
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, "[[1,2,3],4]");
  // A slice whose size lies is refused and nothing is written.
  Builder b;
  Open(b, false);
  // The length byte claims nine bytes where three are present. The claim has to be checked before
  // copying, since copying nine bytes would read past the end of the text.
  auto r = b.AddValue(NewSliceValue(Slice::FromString(Hex("02 09 31"))));
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsCorruptValue(r.error()));
  Close(b);
  EXPECT_EQ(b.Bytes()->size(), 1u);
}

TEST(BuilderTest, ClearStartsOverAndReleaseHandsBytesOver) {
  Builder b;
  Open(b, false);
  Add(b, NewIntValue(1));
  // The array is still open here. Clear must forget it too, or x would become its next member and
  // Release would fail on an open value.
  b.Clear();
  Add(b, NewStringValue("x"));
  auto bytes = b.Release();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, (std::vector<std::uint8_t>{0x41, 'x'}));
  // After Release the builder is empty but usable, and asking for its value gives an empty Slice,
  // not an error.
  auto empty = b.Slice();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->IsNone());
}

// ---- values built, read back and dumped ----

struct RoundTrip {
  const char* name;
  std::function<void(Builder&)> fill;
  std::string json;
};

// Compares text instead of bytes, so the builder's layouts and the reader's way through them have
// to agree.
TEST(BuilderTest, BuiltValuesReadBackAsJSON) {
  const std::string s126(126, 'q');
  const std::string s127(127, 'r');
  const RoundTrip cases[] = {
      {"int widths",
       [](Builder& b) {
         // The values step through the widths: -6 and 9 sit in the head, -7 and 127 take one byte,
         // -129 two, 2^20 three, 2^35 five, -2^47 six and the two limits eight. Negative values in
         // odd widths show whether the sign is extended on reading.
         Open(b, false);
         for (std::int64_t v : {std::int64_t{-6}, std::int64_t{9}, std::int64_t{-7}, std::int64_t{127},
                                std::int64_t{-129}, std::int64_t{1} << 20, std::int64_t{1} << 35,
                                std::int64_t{-1} << 47, std::numeric_limits<std::int64_t>::min(),
                                std::numeric_limits<std::int64_t>::max()}) {
           Add(b, NewIntValue(v));
         }
         Close(b);
       },
       "[-6,9,-7,127,-129,1048576,34359738368,-140737488355328,-9223372036854775808,9223372036854775807]"},
      {"uint widths",
       [](Builder& b) {
         Open(b, false);
         // The widths here are none for 0, one byte for 255, three for 65536, six for 2^40 and
         // eight for the maximum, which would not fit a signed integer.
         for (std::uint64_t v : {std::uint64_t{0}, std::uint64_t{255}, std::uint64_t{65536},
                                 std::uint64_t{1} << 40, std::numeric_limits<std::uint64_t>::max()}) {
           Add(b, NewUIntValue(v));
         }
         Close(b);
       },
       "[0,255,65536,1099511627776,18446744073709551615]"},
      {"doubles",
       [](Builder& b) {
         Open(b, false);
         // The expected text switches to an exponent between 123456 and 1234567, pads the exponent
         // to two digits, and keeps the sign of negative zero.
         for (double d : {0.1, -2.5, 1e21, 1e-7, 123456.0, 1234567.0, -0.0}) Add(b, NewDoubleValue(d));
         Close(b);
       },
       "[0.1,-2.5,1e+21,1e-07,123456,1.234567e+06,-0]"},
      {"strings 126 and 127",
       [&](Builder& b) {
         // The long key starts with r and is written second, but it comes out first because the
         // dump follows the sorted index.
         Open(b, true);
         Add(b, NewStringValue("s126"));
         Add(b, NewStringValue(s126));
         Add(b, NewStringValue(s127));  // a 127-byte key
         Add(b, NewStringValue(s127));
         Close(b);
       },
       "{\"" + s127 + "\":\"" + s127 + "\",\"s126\":\"" + s126 + "\"}"},
      {"nested",
       [](Builder& b) {
         Open(b, true);
         Add(b, NewStringValue("z"));
         Open(b, false);
         // This object is opened in the compact form, so y stays before x in the output, while the
         // outer object is sorted and puts a before z.
         Open(b, true, true);
         Add(b, NewStringValue("y"));
         Add(b, NewBoolValue(false));
         Add(b, NewStringValue("x"));
         Open(b, false);
         Close(b);
         Close(b);
         Add(b, NullValue());
         Close(b);
         Add(b, NewStringValue("a"));
         Open(b, true);
         Close(b);
         Close(b);
       },
       "{\"a\":{},\"z\":[{\"y\":false,\"x\":[]},null]}"},
      {"large array with index table",
       [](Builder& b) {
         Open(b, false);
         // Numbers up to 9 take one byte, up to 127 two and the rest three, so an index table is
         // needed. Members and table come to about 25 kB, within two-byte offsets.
         for (int i = 0; i < 5000; ++i) Add(b, NewIntValue(i));
         Close(b);
       },
       [] {
         std::string out = "[";
         for (int i = 0; i < 5000; ++i) out += (i ? "," : "") + std::to_string(i);
         return out + "]";
       }()},
      {"large object of 8-byte width",
       [](Builder& b) {
         // Members of 70 kB each push the object past 4 GB? No: past 64 kB,
         // which needs the 4-byte width; many keys check sorting above 16.
         Open(b, true);
         // The keys run from k100 down to k61. In byte order k100 comes first, followed by k61 up
         // to k99, so neither the order of writing nor a numeric order would pass.
         for (int i = 0; i < 40; ++i) {
           Add(b, NewStringValue("k" + std::to_string(100 - i)));
           Add(b, NewStringValue(std::string(2000, 'v')));
         }
         Close(b);
       },
       [] {
         std::vector<std::string> keys;
         for (int i = 0; i < 40; ++i) keys.push_back("k" + std::to_string(100 - i));
         std::sort(keys.begin(), keys.end());
         std::string out = "{";
         for (std::size_t i = 0; i < keys.size(); ++i) {
           out += (i ? ",\"" : "\"") + keys[i] + "\":\"" + std::string(2000, 'v') + "\"";
         }
         return out + "}";
       }()},
  };
  for (const auto& c : cases) {
    Builder b;
    c.fill(b);
    // The slice is a view of the builder's buffer, so the builder has to stay alive and unchanged
    // until the JSON is made.
    auto s = b.Slice();
    ASSERT_TRUE(s) << c.name;
    auto json = s->JSONString();
    ASSERT_TRUE(json) << c.name << ": " << json.error().Text();
    EXPECT_EQ(*json, c.json) << c.name;
  }
}

// Checks the chosen head byte and then reads the members back, since a right head with wrong
// offsets would otherwise pass.
TEST(BuilderTest, WidthsOfLargeArraysAndObjects) {
  struct Case {
    std::size_t members;
    std::size_t member_size;
    bool object;
    std::uint8_t head;
  };
  const Case cases[] = {
      {2, 40000, false, 0x04},   // equal sizes, 80 kB: no table, 4-byte width
      {2, 300, true, 0x0c},      // 2-byte width object
      {3, 30000, true, 0x0d},    // 4-byte width object
  };
  for (const auto& c : cases) {
    Builder b;
    ASSERT_TRUE(c.object ? b.OpenObject() : b.OpenArray());
    for (std::size_t i = 0; i < c.members; ++i) {
      // The keys count down, such as k3, k2, k1, so the object's index has to be reordered. The
      // members have equal sizes, yet an object with several of them still gets its index.
      if (c.object) Add(b, NewStringValue("k" + std::to_string(c.members - i)));
      Add(b, NewStringValue(std::string(c.member_size, 'm')));
    }
    Close(b);
    auto s = b.Slice();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->head(), c.head);
    auto n = s->Length();
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, c.members);
    for (std::size_t i = 0; i < c.members; ++i) {
      // ValueAt follows the sorted keys and At the order of writing; the members have one common
      // length, so the same check serves both.
      auto v = c.object ? s->ValueAt(i) : s->At(i);
      ASSERT_TRUE(v);
      EXPECT_EQ(*v->GetStringLength(), c.member_size);
    }
  }
}

}  // namespace
}  // namespace vivodareze::trenbin
