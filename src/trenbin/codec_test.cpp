// Encoding and decoding program values through record field tables.
#include "trenbin/codec.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <thread>

#include "trenbin/testing/test_util.h"

namespace vivodareze::trenbin {
namespace {

using record::MakeField;
using testing::Hex;

// Turns a marshal result into the readable form the tables compare. A failed result is reported
// here with its error text and becomes "<error>", so the comparison that follows fails too instead
// of reading a value that is not there.
std::string HexOf(const Result<OwnedSlice>& s) {
  EXPECT_TRUE(s) << s.error().Text();
  return s ? s->slice().String() : "<error>";
}
// Sends the expected bytes through the same Slice::String() as HexOf, so both sides of a
// comparison are formatted alike.
std::string H(std::string_view hex) { return Slice::FromString(Hex(hex)).String(); }

struct AB {
  std::int64_t A = 0;
  std::string B;
  static constexpr auto Fields() { return Table(MakeField("A", &AB::A), MakeField("b", &AB::B, record::kOmitEmpty)); }
};

struct Empty {
  // There is no MakeField argument here through which the compiler could find Table, so the name
  // has to be qualified, unlike in the other records.
  static constexpr auto Fields() { return record::Table(); }
};

struct Options {
  int Zero = 0;
  Empty Nested;
  std::int32_t Quoted = -5;
  bool Flag = true;
  std::optional<std::int64_t> Maybe;
  std::string Text = "a<b";
  static constexpr auto Fields() {
    return Table(MakeField("zero", &Options::Zero, record::kOmitEmpty),
                 MakeField("nested", &Options::Nested, record::kOmitEmpty),
                 MakeField("q", &Options::Quoted, record::kQuoted),
                 MakeField("flag", &Options::Flag, record::kQuoted),
                 MakeField("maybe", &Options::Maybe, record::kOmitEmpty | record::kQuoted),
                 MakeField("text", &Options::Text, record::kQuoted));
  }
};

// Pins exact bytes, not just a round trip. The results are computed while the table is built, so a
// marshal failure is reported before the loop that names the cases.
TEST(CodecTest, EncoderExamples) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // The same two numbers in two containers: the vector becomes one Binary (c0, length 02, then the
  // raw bytes), while the fixed array becomes an ordinary array of the small integers 31 and 32.
  const std::vector<std::uint8_t> bytes = {1, 2};
  const std::array<std::uint8_t, 2> fixed = {1, 2};
  // The map iterates 9 before 10, but the keys are written as text, where "10" sorts before "9".
  // The expected bytes therefore hold 42 31 30 ahead of 41 39.
  const std::map<int, bool> int_keys = {{10, true}, {9, false}};
  // How to read an expected object, taking AB{1, "x"}: 0b is the head, 0c the total of 12 bytes,
  // 02 the member count. "A" with 1 starts at offset 3 and "b" with "x" at offset 6, and the last
  // two bytes, 03 06, are those offsets in key order. With one member left the compact form 14 is
  // used: total 06, the member, then the count 01 at the end.
  const Case cases[] = {
      {"no value", HexOf(Marshal(Generic{})), H("18")},
      {"null optional", HexOf(Marshal(std::optional<int>{})), H("18")},
      {"empty list", HexOf(Marshal(std::vector<int>{})), H("01")},
      {"empty map", HexOf(Marshal(std::map<std::string, int>{})), H("0a")},
      {"byte list", HexOf(Marshal(bytes)), H("c0 02 01 02")},
      {"fixed byte array", HexOf(Marshal(fixed)), H("02 04 31 32")},
      {"integer keys in text order", HexOf(Marshal(int_keys)), H("0b 0c 02 42 31 30 1a 41 39 19 03 07")},
      {"record", HexOf(Marshal(AB{1, "x"})), H("0b 0c 02 41 41 31 41 62 41 78 03 06")},
      {"record, empty field left out", HexOf(Marshal(AB{1, ""})), H("14 06 41 41 31 01")},
      // zero and maybe left out, the empty record kept, q as the text -5,
      // flag as "true", text as its JSON literal with < escaped.
      {"options", HexOf(Marshal(Options{})),
       H("0b 2e 04 46 6e 65 73 74 65 64 0a 41 71 42 2d 35 44 66 6c 61 67 44 74 72 75 65 44 74 65 78 74 4a 22 61 5c 75 "
         "30 30 33 63 62 22 10 03 0b 1a")},
      {"quoted 32-bit float", [] {
         struct F {
           float V = 0.1f;
           static constexpr auto Fields() { return Table(MakeField("v", &F::V, record::kQuoted)); }
         };
         return HexOf(Marshal(F{}));
       }(),
       [] {
         // The float is widened to double before it becomes text, so the expected string has the
         // digits of that double and not the short 0.1. The object has to be closed before its
         // slice is taken.
         Builder b;
         (void)b.OpenObject();
         (void)b.AddKey("v");
         (void)b.AddValue(NewStringValue("0.10000000149011612"));
         (void)b.Close();
         return b.Slice()->String();
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  auto options = Marshal(Options{});
  ASSERT_TRUE(options);
  // Members are stored in table order, but the offsets at the end are sorted by key (10 03 0b 1a),
  // and the JSON follows the offsets, so flag comes first. The text member already holds a JSON
  // literal, so its quotes and backslash are escaped a second time.
  EXPECT_EQ(*options->slice().JSONString(), R"({"flag":"true","nested":{},"q":"-5","text":"\"a\\u003cb\""})");
}

// A type with its own encoding and no field table. The two flags choose between the outcomes a
// hook can have: an error, success without any value, and the one-letter string "h" (41 68).
struct Hooked {
  bool fail = false;
  bool empty = false;
  Result<OwnedSlice> MarshalTBin() const {
    if (fail) return Failure(New("no way"));
    if (empty) return OwnedSlice();
    return OwnedSlice({0x41, 'h'});
  }
};

// Supplies JSON text instead of bytes. Marshal has to parse it, so a hook that itself succeeds can
// still make the encoding fail.
struct JSONHooked {
  std::string text;
  Result<std::string> MarshalJSON() const { return text; }
};

TEST(CodecTest, HooksAndTheirFailures) {
  // The hook's bytes go into the enclosing list unchanged: head 02, total 04, then 41 68.
  EXPECT_EQ(HexOf(Marshal(std::vector<Hooked>{Hooked{}})), H("02 04 41 68"));
  auto failed = Marshal(Hooked{.fail = true});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "error calling MarshalTBin for type Hooked: no way");
  EXPECT_NE(As<MarshalerError>(failed.error()), nullptr);
  // Success with an empty slice is still an error, because there is no value to put in the output.
  // It is wrapped with the type name just as the hook's own failure is.
  auto empty = Marshal(Hooked{.empty = true});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "error calling MarshalTBin for type Hooked: Cannot set a ValueType::None");

  // The members stay in the order of the text, b at offset 3 and a at offset 6. Only the offsets
  // are sorted by key, which gives 06 03.
  EXPECT_EQ(HexOf(Marshal(JSONHooked{R"({"b":1,"a":2})"})), H("0b 0b 02 41 62 31 41 61 32 06 03"));
  auto bad_json = Marshal(JSONHooked{"{oops"});
  ASSERT_FALSE(bad_json);
  ASSERT_NE(As<MarshalerError>(bad_json.error()), nullptr);
  // The parser's error stays reachable beneath the MarshalerError, so callers can test for either
  // type.
  EXPECT_NE(As<ParseError>(bad_json.error()), nullptr);
  // A hook whose text holds no value is refused, in contrast to the default RawJSON below, which
  // is written as Null.
  auto no_json = Marshal(JSONHooked{""});
  ASSERT_FALSE(no_json);
  EXPECT_EQ(no_json.error().Text(), "error calling MarshalTBin for type JSONHooked: Cannot set a ValueType::None");

  // Raw JSON travels as the value it holds, empty as Null.
  EXPECT_EQ(HexOf(Marshal(record::RawJSON{"[1, 2]"})), H("02 04 31 32"));
  EXPECT_EQ(HexOf(Marshal(record::RawJSON{})), H("18"));
}

// ---- embedded records and names ----

struct D {
  int X = 4;
  static constexpr auto Fields() { return Table(MakeField("X", &D::X)); }
};
struct B1 {
  int X = 1;
  D d;
  int Y = 5;
  static constexpr auto Fields() {
    return Table(MakeField("X", &B1::X), MakeField("", &B1::d, record::kInline), MakeField("Y", &B1::Y));
  }
};
struct C1 {
  int X = 2;
  D d;
  static constexpr auto Fields() { return Table(MakeField("X", &C1::X), MakeField("", &C1::d, record::kInline)); }
};
// Seen from here, Z is at the top, X (twice) and Y (once) are one level down, and the X of D is
// two levels down, once through each member. A name is settled at its shallowest level, and a tie
// there removes it altogether.
struct Outer {
  B1 b;
  C1 c;
  int Z = 3;
  static constexpr auto Fields() {
    return Table(MakeField("", &Outer::b, record::kInline), MakeField("", &Outer::c, record::kInline),
                 MakeField("Z", &Outer::Z));
  }
};
struct OuterOwnX {
  int X = 9;
  B1 b;
  static constexpr auto Fields() {
    return Table(MakeField("X", &OuterOwnX::X), MakeField("", &OuterOwnX::b, record::kInline));
  }
};

TEST(CodecTest, EmbeddedRecordsAndConflictingNames) {
  // X of B1 and C1 at the same depth: dropped; D's X deeper: dropped too.
  auto outer = Marshal(Outer{});
  ASSERT_TRUE(outer);
  EXPECT_EQ(*outer->slice().JSONString(), R"({"Y":5,"Z":3})");
  // The record's own X beats every promoted one.
  auto own = Marshal(OuterOwnX{});
  ASSERT_TRUE(own);
  EXPECT_EQ(*own->slice().JSONString(), R"({"X":9,"Y":5})");
  // Both X members start with non-zero defaults, and back.X would already be 9. They are cleared
  // so that the checks below show what decoding wrote and what it left alone.
  OuterOwnX back{};
  back.X = 0;
  back.b.X = 0;
  // This input has no X, and its Z matches no field of OuterOwnX. Unknown members are skipped
  // without an error.
  ASSERT_TRUE(Unmarshal(outer->slice(), &back));
  ASSERT_TRUE(Unmarshal(own->slice(), &back));
  EXPECT_EQ(back.X, 9);
  EXPECT_EQ(back.b.X, 0);  // the promoted X is not a field
}

// Folding works on characters, not bytes: KELVIN SIGN takes three bytes and matches the one-byte
// k, so names of different byte length can be equal. Punctuation must match exactly, as a-b
// against a_b shows.
TEST(CodecTest, FieldNameFolding) {
  struct Case {
    const char* name;
    const char* key;
    bool match;
  };
  // When adding a case, note that a \x escape takes in every hex digit after it. The letters that
  // follow the escapes here (i, u, t) are not hex digits, so each escape ends where intended.
  const Case cases[] = {
      {"id", "ID", true},          {"id", "Id", true},           {"id", "iD", true},
      {"kind", "\xe2\x84\xaaind", true},  // KELVIN SIGN for k
      {"sum", "\xc5\xbfum", true},         // LATIN SMALL LETTER LONG S for s
      {"a-b", "A-B", true},        {"a-b", "a_b", false},        {"name", "names", false},
      {"\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89", true},  // été / ÉTÉ
      {"x1", "X1", true},          {"x1", "x2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::FoldEquals(c.name, c.key), c.match) << c.name << " " << c.key;
}

// ---- decoding ----

struct Target {
  std::string Name;
  std::string name;
  std::uint8_t Small = 7;
  std::int32_t I32 = 0;
  bool Flag = false;
  std::vector<std::int64_t> List = {7, 8, 9};
  std::vector<std::uint8_t> Bytes;
  std::int64_t Quoted = 1;
  std::map<std::int8_t, int> ByInt;
  std::optional<int> Opt;
  static constexpr auto Fields() {
    return Table(MakeField("Name", &Target::Name),       MakeField("name", &Target::name),
                 MakeField("small", &Target::Small),     MakeField("i32", &Target::I32),
                 MakeField("flag", &Target::Flag),       MakeField("list", &Target::List),
                 MakeField("bytes", &Target::Bytes),     MakeField("quoted", &Target::Quoted, record::kQuoted),
                 MakeField("byInt", &Target::ByInt),     MakeField("opt", &Target::Opt));
  }
};

// Parses test input. On bad JSON it records a failure and returns an empty slice; the recorded
// failure matters, because decoding an empty slice succeeds and changes nothing.
OwnedSlice FromJSON(std::string_view json) {
  auto s = ParseJSONFromUTF8(json);
  EXPECT_TRUE(s) << json << ": " << s.error().Text();
  return s ? std::move(*s) : OwnedSlice();
}

// Covers mismatches that are recorded while decoding goes on: Unmarshal returns the error at the
// end, and the rest of the target is still filled in.
TEST(CodecTest, DecoderSetsRecordsAndKeepsGoing) {
  struct Case {
    const char* json;
    const char* error;  // "" for none
    std::function<void(const Target&)> check;
  };
  // Fractions are cut off without an error (2.7 gives 2), but a number outside the field's range
  // is an error and leaves the field as it was. A map is stricter than a record about what follows
  // a bad entry: key 300 does not fit int8, and 5, which comes after it, is not added either, so
  // only {1, 1} remains.
  const Case cases[] = {
      {R"({"name":"n","NAME":"N"})", "", [](const Target& t) {
         EXPECT_EQ(t.name, "n");  // the exact match
         EXPECT_EQ(t.Name, "N");  // the first folded match in table order
       }},
      {R"({"list":[1,null,3],"opt":5})", "", [](const Target& t) {
         // Elements are decoded over the ones already in the list. The null leaves the second
         // element alone, so the 8 from the initial {7, 8, 9} survives between 1 and 3.
         EXPECT_EQ(t.List, (std::vector<std::int64_t>{1, 8, 3}));
         EXPECT_EQ(t.Opt, 5);
       }},
      {R"({"small":300,"i32":12})", "json: cannot unmarshal number 300 into record field Target.small of type uint8",
       [](const Target& t) {
         EXPECT_EQ(t.Small, 7);
         EXPECT_EQ(t.I32, 12);  // later members still decoded
       }},
      {R"({"i32":2.7,"small":-1})", "json: cannot unmarshal number -1 into record field Target.small of type uint8",
       [](const Target& t) { EXPECT_EQ(t.I32, 2); }},
      {R"({"i32":1e20})", "json: cannot unmarshal number 1e+20 into record field Target.i32 of type int32",
       [](const Target& t) { EXPECT_EQ(t.I32, 0); }},
      {R"({"flag":"yes","i32":3})", "json: cannot unmarshal string into record field Target.flag of type bool",
       [](const Target& t) { EXPECT_EQ(t.I32, 3); }},
      {R"({"bytes":"aGk="})", "", [](const Target& t) { EXPECT_EQ(t.Bytes, (std::vector<std::uint8_t>{'h', 'i'})); }},
      {R"({"bytes":"%%","i32":4})", "illegal base64 data at input byte 0", [](const Target& t) { EXPECT_EQ(t.I32, 4); }},
      {R"({"quoted":"12"})", "", [](const Target& t) { EXPECT_EQ(t.Quoted, 12); }},
      {R"({"quoted":12})",
       "json: invalid use of ,string struct tag, expected string, got UInt in int64 (Expecting type String)",
       [](const Target& t) { EXPECT_EQ(t.Quoted, 1); }},
      {R"({"byInt":{"1":1,"300":2,"5":5}})", "json: cannot unmarshal number 300 into record field Target.byInt of type int8",
       [](const Target& t) { EXPECT_EQ(t.ByInt, (std::map<std::int8_t, int>{{1, 1}})); }},
      {R"({"list":{"a":1}})", "json: cannot unmarshal object into record field Target.list of type []int64",
       [](const Target&) {}},
      {R"({"Name":[1]})", "json: cannot unmarshal array into record field Target.Name of type string",
       [](const Target&) {}},
      {R"({"unknown":1,"flag":true})", "", [](const Target& t) { EXPECT_TRUE(t.Flag); }},
  };
  for (const auto& c : cases) {
    Target t;
    const auto data = FromJSON(c.json);
    auto r = Unmarshal(data.slice(), &t);
    if (*c.error == '\0') {
      EXPECT_TRUE(r) << c.json << ": " << r.error().Text();
    } else {
      // Asserted rather than expected, since the next line reads the error, which only a failed
      // result has.
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().Text(), c.error) << c.json;
    }
    // Runs for failing cases as well, because what a recorded error leaves in the target is part
    // of what is tested.
    c.check(t);
  }
}

// Covers the errors that end decoding at once. A number aimed at a bool or a string aborts,
// whereas a string aimed at a bool, or an array aimed at a string, is merely recorded in the test
// above. When a document has both kinds, as the third case does, the abort is the error returned.
TEST(CodecTest, DecoderAborts) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"flag":2.5,"i32":3})", "json: cannot unmarshal number into record field Target.flag of type bool"},
      {R"({"Name":5})", "json: cannot unmarshal number into record field Target.Name of type string"},
      {R"({"small":"x","Name":1})", "json: cannot unmarshal number into record field Target.Name of type string"},
  };
  for (const auto& c : cases) {
    Target t;
    const auto data = FromJSON(c.json);
    auto r = Unmarshal(data.slice(), &t);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().Text(), c.error) << c.json;
    // The first case supplies i32 with 3 after the bad flag, so a 0 here means that member was not
    // reached.
    EXPECT_EQ(t.I32, 0) << "decoding stopped at the abort";
  }
  // BCD aborts for any typed target.
  const std::string bcd = Hex("c8 01 99");
  int i = 0;
  auto r = Unmarshal(Slice::FromString(bcd), &i);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Unknown type BCD");
  // A Binary into an integer is recorded.
  const std::string bin = Hex("c0 01 aa");
  auto rb = Unmarshal(Slice::FromString(bin), &i);
  ASSERT_FALSE(rb);
  EXPECT_EQ(rb.error().Text(), "json: cannot unmarshal binary into value of type int32");
  // Corrupt bytes abort with the reader's error.
  const std::string corrupt = Hex("0b 0b 02 41 62 31 41 61 32 06 7f");
  Target t;
  auto rc = Unmarshal(Slice::FromString(corrupt), &t);
  ASSERT_FALSE(rc);
  EXPECT_TRUE(IsCorruptValue(rc.error()));
}

TEST(CodecTest, NullAndValuesWithoutJSONFormLeaveTargetsAlone) {
  // Each input has to decode successfully and still change nothing, so the targets below start
  // with recognizable contents. The optional starts empty and must not be given a value.
  for (const std::string& bytes : {Hex("18"), Hex("1c 00 00 00 00 00 00 00 00"), Hex("f0 01"), std::string()}) {
    std::string text = "kept";
    std::int64_t n = 5;
    std::vector<int> list = {1};
    std::optional<int> opt;
    ASSERT_TRUE(Unmarshal(Slice::FromString(bytes), &text));
    ASSERT_TRUE(Unmarshal(Slice::FromString(bytes), &n));
    ASSERT_TRUE(Unmarshal(Slice::FromString(bytes), &list));
    ASSERT_TRUE(Unmarshal(Slice::FromString(bytes), &opt));
    EXPECT_EQ(text, "kept");
    EXPECT_EQ(n, 5);
    EXPECT_EQ(list, std::vector<int>{1});
    EXPECT_FALSE(opt.has_value());
  }
  // The null target is refused even though the slice holds nothing to store.
  int* none = nullptr;
  auto r = Unmarshal(Slice(), none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "json: Unmarshal(nil *int32)");
}

TEST(CodecTest, GenericValues) {
  // One element for each kind a Generic number can take: 18446744073709551615 is the largest
  // 64-bit unsigned value and does not fit int64, so it arrives as uint64, while 2.5 arrives as
  // double.
  const auto data = FromJSON(R"([1,null,3,-4,18446744073709551615,2.5,"s",{"_k":[true]}])");
  Generic g;
  ASSERT_TRUE(Unmarshal(data.slice(), &g));
  const auto& list = std::get<Generic::List>(g.value);
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(std::get<std::int64_t>(list[0].value), 1);  // small: written as a SmallInt
  EXPECT_TRUE(list[1].is_null());
  EXPECT_EQ(std::get<std::int64_t>(list[3].value), -4);
  EXPECT_EQ(std::get<std::uint64_t>(list[4].value), 18446744073709551615u);
  EXPECT_EQ(std::get<double>(list[5].value), 2.5);
  EXPECT_EQ(std::get<std::string>(list[6].value), "s");
  // Encoded back, the same JSON.
  auto again = Marshal(g);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->slice().JSONString(), R"([1,null,3,-4,18446744073709551615,2.5,"s",{"_k":[true]}])");

  // A UTCDate inside a generic object fails; inside a map of generics it
  // leaves a null element.
  Builder b;
  ASSERT_TRUE(b.OpenObject());
  ASSERT_TRUE(b.AddKey("when"));
  ASSERT_TRUE(b.AddValue(NewUTCDateValue(std::chrono::system_clock::time_point())));
  ASSERT_TRUE(b.Close());
  Generic g2;
  auto r = Unmarshal(*b.Slice(), &g2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unknown literal type: UTCDate");
  std::map<std::string, Generic> m;
  ASSERT_TRUE(Unmarshal(*b.Slice(), &m));
  // The count has to be checked first: m["when"] would insert a default element if the key were
  // absent, and the check for null could then pass without decoding having added anything.
  ASSERT_EQ(m.count("when"), 1u);
  EXPECT_TRUE(m["when"].is_null());
}

TEST(CodecTest, ArraysIntoListsAndFixedArrays) {
  const auto four = FromJSON("[1,2,3,4]");
  // A fixed array keeps its size. Surplus input elements are dropped without an error, and places
  // the input does not reach are reset to zero, as the two trailing 9s below show.
  std::array<int, 2> two{};
  ASSERT_TRUE(Unmarshal(four.slice(), &two));
  EXPECT_EQ(two, (std::array<int, 2>{1, 2}));
  const auto one = FromJSON("[5]");
  std::array<int, 3> three = {9, 9, 9};
  ASSERT_TRUE(Unmarshal(one.slice(), &three));
  EXPECT_EQ(three, (std::array<int, 3>{5, 0, 0}));
  const auto empty = FromJSON("[]");
  // An empty array clears the list, unlike a null, which leaves it as it is.
  std::vector<int> list = {1, 2};
  ASSERT_TRUE(Unmarshal(empty.slice(), &list));
  EXPECT_TRUE(list.empty());
}

struct Nested {
  std::string Key;
  std::vector<AB> Items;
  std::map<std::string, std::int64_t> Counts;
  std::optional<AB> Maybe;
  std::chrono::nanoseconds Wait{0};
  record::RawJSON Raw;
  std::vector<std::uint8_t> Blob;
  double Ratio = 0;
  static constexpr auto Fields() {
    return Table(MakeField("_key", &Nested::Key),    MakeField("items", &Nested::Items),
                 MakeField("counts", &Nested::Counts), MakeField("maybe", &Nested::Maybe, record::kOmitEmpty),
                 MakeField("wait", &Nested::Wait),    MakeField("raw", &Nested::Raw, record::kOmitEmpty),
                 MakeField("blob", &Nested::Blob),    MakeField("ratio", &Nested::Ratio));
  }
};

TEST(CodecTest, RecordsRoundTripThroughStreams) {
  Nested in;
  in.Key = "k1";
  // The second item has an empty B, which is left out of the output, and a negative number too
  // large for the one-byte small integers.
  in.Items = {{1, "x"}, {-700, ""}};
  in.Counts = {{"b", 2}, {"a", 1}};
  in.Maybe = AB{3, "y"};
  in.Wait = std::chrono::seconds(2);
  // Raw JSON travels as a value and is turned back into text on decoding. This text is already in
  // the compact form the dumper writes, so it can be compared character for character.
  in.Raw.text = R"({"z":[1,"2"]})";
  in.Blob = {0, 255, 7};
  in.Ratio = 0.75;
  std::string wire;
  StringWriter w(&wire);
  Encoder enc(w);
  ASSERT_TRUE(enc.Encode(in));
  // A second value of another type on the same wire: it decodes correctly only if the first Decode
  // consumes exactly the bytes of its own value.
  ASSERT_TRUE(enc.Encode(AB{5, "second"}));
  BytesReader r(wire);
  Decoder dec(r);
  Nested out;
  ASSERT_TRUE(dec.Decode(&out));
  EXPECT_EQ(out.Key, "k1");
  ASSERT_EQ(out.Items.size(), 2u);
  EXPECT_EQ(out.Items[1].A, -700);
  EXPECT_EQ(out.Items[0].B, "x");
  EXPECT_EQ(out.Counts, in.Counts);
  ASSERT_TRUE(out.Maybe.has_value());
  EXPECT_EQ(out.Maybe->B, "y");
  EXPECT_EQ(out.Wait, std::chrono::seconds(2));
  EXPECT_EQ(out.Raw.text, R"({"z":[1,"2"]})");
  EXPECT_EQ(out.Blob, in.Blob);
  EXPECT_EQ(out.Ratio, 0.75);
  AB second;
  ASSERT_TRUE(dec.Decode(&second));
  EXPECT_EQ(second.B, "second");
  // At the end of the stream Decode reports success and leaves its target alone, so success by
  // itself does not tell a caller that a value was read.
  AB untouched{42, "z"};
  ASSERT_TRUE(dec.Decode(&untouched));  // the stream is exhausted
  EXPECT_EQ(untouched.A, 42);
}

// Used by the thread test alone, so that the two threads are the first in this file to encode it.
// Encoding it in an earlier test would take that away.
struct FreshForThreads {
  std::string A = "a";
  std::vector<FreshForThreads> Children;
  static constexpr auto Fields() {
    return Table(MakeField("a", &FreshForThreads::A), MakeField("children", &FreshForThreads::Children));
  }
};

TEST(CodecTest, TwoThreadsEncodeANewRecursiveTypeAtOnce) {
  FreshForThreads tree;
  tree.Children = {FreshForThreads{}, FreshForThreads{}};
  // Each thread writes its own element and only reads the shared tree, so the test needs no lock.
  std::string texts[2];
  {
    // A jthread joins when it is destroyed, so both threads have finished at the end of this
    // block, before the texts are compared.
    std::jthread t1([&] { texts[0] = *Marshal(tree)->slice().JSONString(); });
    std::jthread t2([&] { texts[1] = *Marshal(tree)->slice().JSONString(); });
  }
  EXPECT_EQ(texts[0], R"({"a":"a","children":[{"a":"a","children":[]},{"a":"a","children":[]}]})");
  EXPECT_EQ(texts[0], texts[1]);
}

}  // namespace
}  // namespace vivodareze::trenbin
