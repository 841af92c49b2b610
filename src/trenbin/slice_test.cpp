// Getters, member access, key lookup and iteration over hand-made and
// built values.
#include "trenbin/slice.h"

#include <gtest/gtest.h>

#include <map>

#include "trenbin/builder.h"
#include "trenbin/codec.h"
#include "trenbin/dumper.h"
#include "trenbin/testing/test_util.h"

namespace vivodareze::trenbin {
namespace {

using testing::Hex;
using testing::S;

TEST(SliceTest, IntegerGetters) {
  // The number bytes stand lowest first, after the head. In the double the last two, f8 3f, read
  // as 0x3ff8, which is 1.5; the eight ff bytes of the unsigned value make 2^64 - 1, too large for
  // a signed 64-bit result.
  const std::string m6 = Hex("3a"), neg1 = Hex("20 ff"), big = Hex("2f ff ff ff ff ff ff ff ff"), dbl = Hex("1b 00 00 00 00 00 00 f8 3f");
  EXPECT_EQ(*S(m6).GetInt(), -6);
  // An integer of the wrong sign or size gives an out-of-range error instead of wrapping, while a
  // double gives a type error even if the target could hold its whole part. Callers can tell the
  // two failures apart.
  EXPECT_TRUE(IsNumberOutOfRange(S(m6).GetUInt().error()));
  EXPECT_TRUE(IsNumberOutOfRange(S(neg1).GetUInt().error()));
  EXPECT_TRUE(IsNumberOutOfRange(S(big).GetInt().error()));
  EXPECT_EQ(*S(big).GetUInt(), std::numeric_limits<std::uint64_t>::max());
  // GetSmallInt also accepts an integer whose value stands in a byte after the head, not just one
  // packed into the head itself.
  EXPECT_EQ(*S(neg1).GetSmallInt(), -1);
  EXPECT_EQ(S(dbl).GetSmallInt().error().Text(), "Expecting type SmallInt");
  EXPECT_EQ(S(dbl).GetInt().error().Text(), "Expecting type Int");
  EXPECT_EQ(S(dbl).GetUInt().error().Text(), "Expecting type UInt");
  EXPECT_EQ(*S(dbl).GetDouble(), 1.5);
  // The temporary string lives until the end of the full expression, so a Slice over it may be
  // used within this one statement but must not be kept. GetBool words its error as AssertType
  // does, naming the actual type too, unlike the number getters above.
  EXPECT_EQ(S(Hex("18")).GetBool().error().Text(), "expected type 'Bool', got 'Null'");
  EXPECT_TRUE(*S(Hex("1a")).GetBool());
}

TEST(SliceTest, StringBinaryAndDateGetters) {
  const std::string str = Hex("43 61 62 63");
  EXPECT_EQ(*S(str).GetString(), "abc");
  EXPECT_EQ(*S(str).GetStringLength(), 3u);
  // The result is exactly -1, 0 or 1, not just a signed difference. When one text is a prefix of
  // the other, the longer one is greater, so "abc" against "ab" gives 1.
  EXPECT_EQ(*S(str).CompareString("abd"), -1);
  EXPECT_EQ(*S(str).CompareString("ab"), 1);
  EXPECT_EQ(*S(str).CompareString("abc"), 0);
  // 0xff counts as 255 and so follows 'a' (97); compared as signed chars it would be -1 and come
  // first.
  EXPECT_EQ(*S(Hex("41 ff")).CompareString("a"), 1);  // unsigned bytes
  EXPECT_TRUE(*S(str).IsEqualString("abc"));
  EXPECT_EQ(S(Hex("18")).GetString().error().Text(), "Expecting type String");
  const std::string bin = Hex("c0 02 01 02");
  EXPECT_EQ(*S(bin).GetBinaryLength(), 2u);
  EXPECT_EQ(S(bin).GetBinary()->data()[1], 2);
  EXPECT_EQ(S(str).GetBinary().error().Text(), "Expecting type Binary");
  // The milliseconds are stored lowest byte first: dc 05 is 0x05dc, or 1500.
  const std::string date = Hex("1c dc 05 00 00 00 00 00 00");
  EXPECT_EQ(S(date).GetUTCDate()->time_since_epoch().count(), 1500);
  EXPECT_EQ(S(str).GetUTCDate().error().Text(), "Expecting type UTCDate");
}

TEST(SliceTest, MemberAccessErrors) {
  const std::string empty_array = Hex("01"), empty_object = Hex("0a"), str = Hex("41 61");
  EXPECT_EQ(*S(empty_array).Length(), 0u);
  EXPECT_EQ(*S(empty_object).Length(), 0u);
  EXPECT_TRUE(IsIndexOutOfBounds(S(empty_array).At(0).error()));
  EXPECT_TRUE(IsIndexOutOfBounds(S(empty_object).KeyAt(0).error()));
  EXPECT_EQ(S(str).Length().error().Text(), "Expecting type Array or Object");
  // Index 0 is out of range here as well, so this text shows that the type is checked before the
  // bounds. The next two checks pin the same order for KeyAt and ValueAt.
  EXPECT_EQ(S(empty_object).At(0).error().Text(), "Expecting type Array");
  EXPECT_EQ(S(empty_array).KeyAt(0).error().Text(), "Expecting type Object");
  EXPECT_EQ(S(empty_array).ValueAt(0).error().Text(), "Expecting type Object");
  // This array stores no count. It is worked out from the size: 5 bytes less the 2-byte header
  // leaves 3 one-byte members, so 2 is the last valid index and 3 is refused.
  EXPECT_TRUE(IsIndexOutOfBounds(S(Hex("02 05 31 32 33")).At(3).error()));
  EXPECT_EQ(*S(Hex("02 05 31 32 33")).At(2)->GetInt(), 3);
}

// An object {b:1, a:2} with sorted index, and hand-made objects with
// integer keys.
TEST(SliceTest, LookupAndPaths) {
  // The last two bytes are the index, offsets in key order: 06 leads to "a" and 03 to "b",
  // although "b" is stored first. The string is named because the Slices found below are views
  // into it.
  const std::string sorted = Hex("0b 0b 02 41 62 31 41 61 32 06 03");
  auto a = S(sorted).Get("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a->GetInt(), 2);
  // The path ends at the first missing key with an empty Slice and no error; "deeper" is not
  // looked up in it.
  auto missing = S(sorted).Get({"zz", "deeper"});
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->IsNone());
  EXPECT_FALSE(*S(sorted).HasKey({"zz"}));
  EXPECT_TRUE(*S(sorted).HasKey({"b"}));
  auto self = S(sorted).Get(std::span<const std::string_view>());
  ASSERT_TRUE(self);
  // An empty path yields the value itself. Equal pointers prove that it is a view of the same
  // bytes and not a copy.
  EXPECT_EQ(self->data(), S(sorted).data());
  // Unlike a missing key, a key that is found but holds a scalar makes the next step fail: "a" is
  // 2, and "x" cannot be looked up in an integer.
  auto through_scalar = S(sorted).Get({"a", "x"});
  ASSERT_FALSE(through_scalar);
  EXPECT_EQ(through_scalar.error().Text(), "Expecting Object");

  // {1: "k"} with the key id 1 as a UInt and as a SmallInt: "_key".
  for (const std::string& obj : {Hex("14 07 28 01 41 6b 01"), Hex("14 06 31 41 6b 01"), Hex("0b 07 01 31 41 6b 03")}) {
    auto v = S(obj).Get("_key");
    ASSERT_TRUE(v) << S(obj).String();
    EXPECT_EQ(*v->GetString(), "k") << S(obj).String();
    EXPECT_EQ(*S(obj).JSONString(), "{\"_key\":\"k\"}");
  }
  // The SmallInt -1 reads as the id 0.
  const std::string minus1 = Hex("14 06 3f 41 6b 01");
  EXPECT_EQ(*S(minus1).JSONString(), "{\"0\":\"k\"}");
  // Lookup compares the translated text of an id, so the name that the dump prints also finds the
  // member.
  EXPECT_EQ(*S(minus1).Get("0")->GetString(), "k");
  // UInt id 2 dumps as "_rev".
  EXPECT_EQ(*S(Hex("14 07 28 02 41 6b 01")).JSONString(), "{\"_rev\":\"k\"}");
}

TEST(SliceTest, LinearLookupStopsAtKeyOfOtherType) {
  // Indexed unsorted object of two members: null key first, then "a": 1.
  const std::string obj = Hex("0f 0a 02 18 31 41 61 31 03 05");
  ASSERT_EQ(*S(obj).Length(), 2u);
  auto v = S(obj).Get("a");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->IsNone());
  // A compact object with a key of another type fails instead.
  const std::string compact = Hex("14 08 18 31 41 61 31 02");
  auto c = S(compact).Get("a");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "Cannot translate key of this type");
}

TEST(SliceTest, LookupFindsEveryKeyAtEverySize) {
  // Running each size from 1 to 20 exposes a search that goes wrong only at certain member counts.
  for (int n = 1; n <= 20; ++n) {
    Builder b;
    ASSERT_TRUE(b.OpenObject());
    // Keys are added in descending order, so storage order differs from sorted order. Beyond ten
    // members text order also differs from number order: "key10" sorts between "key1" and "key2".
    for (int i = n - 1; i >= 0; --i) {
      const std::string key = "key" + std::to_string(i);
      ASSERT_TRUE(b.AddValue(NewStringValue(key)));
      ASSERT_TRUE(b.AddValue(NewIntValue(i)));
    }
    ASSERT_TRUE(b.Close());
    auto s = b.Slice();
    ASSERT_TRUE(s);
    for (int i = 0; i < n; ++i) {
      auto v = s->Get("key" + std::to_string(i));
      ASSERT_TRUE(v);
      ASSERT_FALSE(v->IsNone()) << n << " " << i;
      EXPECT_EQ(*v->GetInt(), i);
    }
    // Each absent key sorts outside the stored range: "", "a" and "key" come before "key0", while
    // "key99" and "zzz" come after the last key. "key" is also a prefix of every stored key, so a
    // prefix match must not count as a hit.
    for (const char* absent : {"", "a", "key", "key99", "zzz"}) EXPECT_TRUE(s->Get(absent)->IsNone()) << absent;
  }
}

TEST(SliceTest, KeyTranslation) {
  const std::string obj = Hex("14 07 28 01 41 6b 01");
  auto raw = S(obj).KeyAt(0, false);
  ASSERT_TRUE(raw);
  EXPECT_TRUE(raw->IsUInt());
  // The translated key is not a view into obj: the Slice holds its own String through owner_, so
  // it stays readable after the call returns.
  auto translated = S(obj).KeyAt(0);
  ASSERT_TRUE(translated);
  EXPECT_EQ(*translated->GetString(), "_key");
  EXPECT_EQ(*S(obj).ValueAt(0)->GetString(), "k");
  auto bad = S(Hex("14 06 18 41 6b 01")).KeyAt(0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "Cannot translate key of this type");

  const auto* previous = SetAttributeTranslator(nullptr);
  auto none = S(obj).KeyAt(0);
  // The process's translator is put back before the assertions. A failing ASSERT leaves the test
  // at once, and the tests that follow would otherwise run without a translator.
  SetAttributeTranslator(previous);
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsNeedAttributeTranslator(none.error()));
}

// A translator given to a reader serves that reader only; the process's
// translator stays as it is for every other thread.
TEST(SliceTest, TranslatorAsAReaderOption) {
  // Its texts differ from the process's for every id, so each result below shows which translator
  // was used.
  class Upper : public AttributeIDTranslator {
   public:
    std::string IDToString(std::uint64_t id) const override { return "ID" + std::to_string(id); }
  } upper;
  // {1: "k", 7: [ {2: 5} ]} in the compact form, integer key ids.
  const std::string obj = Hex("14 0f 31 41 6b 37 13 08 14 05 32 35 01 01 02");
  ASSERT_TRUE(S(obj).ByteSize());
  // The id 2 sits in an object inside an array inside the outer object, so "ID2" appears only if
  // the dumper hands the translator down through both levels.
  auto dumped = S(obj).JSONString({.Translator = &upper});
  ASSERT_TRUE(dumped) << dumped.error().Text();
  EXPECT_EQ(*dumped, R"({"ID1":"k","ID7":[{"ID2":5}]})");
  EXPECT_EQ(*S(obj).JSONString(), R"({"_key":"k","7":[{"_rev":5}]})");
  EXPECT_EQ(*S(obj).KeyAt(0, true, &upper)->GetString(), "ID1");
  auto it = NewObjectIterator(S(obj));
  ASSERT_TRUE(it);
  EXPECT_EQ(*it->Key(true, &upper)->GetString(), "ID1");
  // The translator belongs to the single Key call. The iterator does not remember it, and the same
  // position now reads as "_key".
  EXPECT_EQ(*it->Key(true)->GetString(), "_key");

  Generic g;
  ASSERT_TRUE(Unmarshal(S(obj), &g, &upper));
  // Marshal gets no translator. The ids became plain texts while decoding, so "ID1" and "ID7" are
  // now ordinary string keys and survive the round trip.
  auto back = Marshal(g);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back->slice().JSONString(), R"({"ID1":"k","ID7":[{"ID2":5}]})");
  std::map<std::string, Generic> m;
  ASSERT_TRUE(Unmarshal(S(obj), &m, &upper));
  EXPECT_TRUE(m.contains("ID7"));

  // Refusing ids in one reader leaves the process's translator working.
  auto refused = S(obj).JSONString({.Translator = NoAttributeTranslator()});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsNeedAttributeTranslator(refused.error()));
  EXPECT_FALSE(Unmarshal(S(obj), &g, NoAttributeTranslator()));
  EXPECT_TRUE(S(obj).JSONString());
}

TEST(SliceTest, IterationOrder) {
  // Sorted object stored b then a: index order a, b; storage order b, a.
  const std::string sorted = Hex("0b 0b 02 41 62 31 41 61 32 06 03");
  // Joins each key with its value in the order visited, so one short string shows the whole walk.
  // Both are read before Next moves the position on.
  auto keys = [](const Slice& s, bool random) {
    std::string out;
    auto it = NewObjectIterator(s, random);
    EXPECT_TRUE(it);
    while (it->IsValid()) {
      out += *it->Key(true)->GetString();
      out += std::to_string(*it->Value()->GetInt());
      EXPECT_TRUE(it->Next());
    }
    return out;
  };
  EXPECT_EQ(keys(S(sorted), false), "a2b1");
  EXPECT_EQ(keys(S(sorted), true), "b1a2");
  // A compact object has no index table, so even without random iteration it is walked as stored,
  // b before a.
  const std::string compact = Hex("14 09 41 62 31 41 61 32 02");
  EXPECT_EQ(keys(S(compact), false), "b1a2");

  // The members take one and two bytes, so their places come from the index at the end: offsets 3
  // and 4.
  const std::string mixed = Hex("06 08 02 31 41 61 03 04");
  auto arr = NewArrayIterator(S(mixed));
  ASSERT_TRUE(arr);
  EXPECT_TRUE(arr->IsFirst());
  EXPECT_EQ(*arr->Value()->GetInt(), 1);
  ASSERT_TRUE(arr->Next());
  EXPECT_FALSE(arr->IsFirst());
  EXPECT_EQ(*arr->Value()->GetString(), "a");
  // Stepping past the last member succeeds and just makes the iterator invalid; the error comes
  // from reading a value there.
  ASSERT_TRUE(arr->Next());
  EXPECT_FALSE(arr->IsValid());
  EXPECT_TRUE(IsIndexOutOfBounds(arr->Value().error()));

  EXPECT_EQ(NewArrayIterator(S(compact)).error().Text(), "Expected Array slice");
  EXPECT_EQ(NewObjectIterator(S(Hex("01"))).error().Text(), "Expected Object slice");
}

// Bytes that lie about their sizes are refused, never read past.
TEST(SliceTest, LyingBytesAreRefused) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Each entry breaks one rule. The first array declares 9 bytes but has 4, and "index entry past
  // the members" points to offset 0x20 (32) in a 6-byte value. In "string length overflowing" the
  // length is 2^64 - 1: adding the 9 bytes before the text would wrap to 8, which looks as if it
  // fits, so the check must not rely on that sum.
  const Case cases[] = {
      {"array longer than its bytes", Hex("02 09 31 32")},
      {"size smaller than the header", Hex("06 02")},
      {"count beyond the index table", Hex("06 05 7f 31 03")},
      {"index entry past the members", Hex("06 06 02 31 31 20")},
      {"index entry inside the header", Hex("06 06 02 31 00 01")},
      {"long string past the end", Hex("bf ff 00 00 00 00 00 00 00 61")},
      {"string length overflowing", Hex("bf ff ff ff ff ff ff ff ff 61")},
      {"compact count larger than members", Hex("13 05 31 32 7f")},
      {"compact length varint cut off", Hex("13 80 80")},
      {"compact member overrunning", Hex("13 05 43 61 01")},
      {"member of a nested array lying", Hex("02 05 02 09 31")},
      {"8-byte width count huge", Hex("09 11 00 00 00 00 00 00 00 ff ff ff ff ff ff ff 7f")},
      {"int cut off", Hex("27 01 02")},
      {"double cut off", Hex("1b 00 00")},
  };
  for (const auto& c : cases) {
    const Slice s = S(c.bytes);
    // A lie need not show in the outer size, so refusal by any one of ByteSize, Length, the member
    // getter or a member's own ByteSize is enough here.
    bool refused = !s.ByteSize();
    if (s.IsArray() || s.IsObject()) {
      auto n = s.Length();
      refused = refused || !n;
      if (n) {
        // The count may itself be the lie and be huge, so at most four members are tried.
        for (ValueLength i = 0; i < *n && i < 4; ++i) {
          auto m = s.IsArray() ? s.At(i) : s.ValueAt(i);
          refused = refused || !m || !m->ByteSize();
        }
      }
    }
    auto json = s.JSONString();
    // The dump has to refuse as well: a case passes only if some direct reader and JSONString both
    // fail.
    refused = refused && !json;
    EXPECT_TRUE(refused) << c.name;
  }
}

}  // namespace
}  // namespace vivodareze::trenbin
