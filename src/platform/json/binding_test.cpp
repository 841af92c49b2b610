#include "platform/json/binding.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include <fmt/format.h>

#include "platform/json/testing/heap_meter.h"
#include "platform/json/testing/texts.h"

namespace vivodareze::json {
namespace {

using record::kInline;
using record::kOmitEmpty;
using record::kQuoted;
using record::kSecret;
using record::MakeField;

struct Color : record::TextType {
  using TextType::TextType;
};

struct Inner {
  std::string Name;
  int64_t Count = 0;
  static constexpr auto Fields() {
    using R = Inner;
    return Table(MakeField("name", &R::Name), MakeField("count", &R::Count, kOmitEmpty));
  }
  friend bool operator==(const Inner&, const Inner&) = default;
};

struct Base {
  std::string ID;
  std::string Secret;
  static constexpr auto Fields() {
    using R = Base;
    return Table(MakeField("id", &R::ID), MakeField("secret", &R::Secret, kOmitEmpty | kSecret));
  }
  friend bool operator==(const Base&, const Base&) = default;
};

struct Sample {
  Base base;
  Color color;
  bool flag = false;
  int32_t small = 0;
  uint64_t big = 0;
  Duration wait{};
  record::Timestamp at;
  std::optional<bool> maybe;
  std::vector<Inner> items;
  std::map<std::string, Inner> by_name;
  std::map<int, std::vector<std::string>> by_index;
  record::RawJSON raw;
  int64_t quoted = 0;
  std::string empty_omitted;
  std::map<std::string, record::Empty> empties;

  static constexpr auto Fields() {
    using R = Sample;
    return Table(MakeField("", &R::base, kInline),
                 MakeField("color", &R::color),
                 MakeField("flag", &R::flag, kOmitEmpty),
                 MakeField("small", &R::small),
                 MakeField("big", &R::big),
                 MakeField("wait", &R::wait),
                 MakeField("at", &R::at),
                 MakeField("maybe", &R::maybe, kOmitEmpty),
                 MakeField("items", &R::items),
                 MakeField("byName", &R::by_name, kOmitEmpty),
                 MakeField("byIndex", &R::by_index),
                 MakeField("raw", &R::raw),
                 MakeField("quoted", &R::quoted, kQuoted),
                 MakeField("emptyOmitted", &R::empty_omitted, kOmitEmpty),
                 MakeField("empties", &R::empties, kOmitEmpty));
  }
  friend bool operator==(const Sample&, const Sample&) = default;
};

Sample MakeSample() {
  Sample s;
  s.base = {"id-1", "s3cr3t"};
  s.color = "red<>&";
  s.flag = true;
  s.small = -7;
  s.big = 18446744073709551615ull;
  s.wait = std::chrono::milliseconds(1500);
  s.at = *record::Timestamp::Parse("2024-05-01T14:00:00.25+02:00");
  s.maybe = false;
  s.items = {{"a", 1}, {"b", 0}};
  s.by_name = {{"z", {"z", 0}}, {"B", {"b", 2}}};
  s.by_index = {{2, {"two"}}, {10, {"ten"}}, {1, {}}};
  s.raw.text = R"({"n":1.50})";
  s.quoted = 42;
  s.empties = {{"v", {}}};
  return s;
}

constexpr std::string_view kGolden =
    R"({"id":"id-1","secret":"s3cr3t","color":"red\u003c\u003e\u0026","flag":true,"small":-7,)"
    R"("big":18446744073709551615,"wait":1500000000,"at":"2024-05-01T14:00:00.25+02:00","maybe":false,)"
    R"("items":[{"name":"a","count":1},{"name":"b"}],"byName":{"B":{"name":"b","count":2},"z":{"name":"z"}},)"
    R"("byIndex":{"1":[],"10":["ten"],"2":["two"]},"raw":{"n":1.50},"quoted":"42","empties":{"v":{}}})";

TEST(BindingTest, WritesInTableOrderWithTheWireRules) {
  auto text = Write(MakeSample());
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text, kGolden);
}

TEST(BindingTest, ZeroValuesAndOmissions) {
  auto text = Write(Sample{});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"id":"","color":"","small":0,"big":0,"wait":0,"at":"0001-01-01T00:00:00Z","items":[],)"
            R"("byIndex":{},"raw":null,"quoted":"0"})");
}

TEST(BindingTest, ReadsBackWhatItWrote) {
  Sample back;
  ASSERT_TRUE(Read(kGolden, back));
  EXPECT_EQ(back, MakeSample());
  Sample zero_back;
  ASSERT_TRUE(Read(*Write(Sample{}), zero_back));
  EXPECT_EQ(zero_back, Sample{});
}

TEST(BindingTest, MaskedFormHidesSecretsOnly) {
  const std::string masked = WriteMasked(MakeSample());
  EXPECT_EQ(masked.find("s3cr3t"), std::string::npos);
  EXPECT_NE(masked.find(R"("secret":"\u003cmasked\u003e")"), std::string::npos);
  EXPECT_NE(masked.find(R"("id":"id-1")"), std::string::npos);
}

struct Texts {
  record::RawJSONList values;
  static constexpr auto Fields() { return Table(MakeField("values", &Texts::values, kOmitEmpty)); }
};

// A list of JSON texts: each written embedded as a raw value is (compacted,
// "<>&" escaped, a broken one refused), the list left out when empty; read
// back as the exact texts, which the list holds once the text read is gone;
// anything but an array (or null) refused, and the memory bound counted.
TEST(BindingTest, ListsOfRawTexts) {
  Texts t;
  EXPECT_EQ(*Write(t), "{}");
  t.values = record::RawJSONList(std::vector<std::string>{R"({ "a" : "<&>" })", "1.50", "null"});
  EXPECT_EQ(*Write(t), R"({"values":[{"a":"\u003c\u0026\u003e"},1.50,null]})");
  Texts broken;
  broken.values = record::RawJSONList(std::vector<std::string>{"{", "1"});
  EXPECT_FALSE(Write(broken));

  Texts back;
  {
    auto text = std::make_unique<std::string>(R"({"values":[ {"a" : [1, "]"]}, "s", null, 2 ]})");
    ASSERT_TRUE(Read(*text, back));
  }
  EXPECT_EQ(back.values, record::RawJSONList(std::vector<std::string>{R"({"a" : [1, "]"]})", "\"s\"", "null", "2"}));
  Texts kept = back;
  ASSERT_TRUE(Read(R"({"values":null})", kept));
  EXPECT_EQ(kept.values.size(), 4u) << "null leaves the list alone";
  for (const char* bad : {R"({"values":{}})", R"({"values":"x"})", R"({"values":[1,}})"}) {
    Texts m;
    auto r = Read(bad, m);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(m.values.empty());
  }
  auto wrong = Read(R"({"values":7})", t);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().Text().find("values"), std::string::npos) << wrong.error().Text();

  std::string many = R"({"values":[)";
  for (int i = 0; i < 100000; ++i) many += "1,";
  many += "1]}";
  Texts bounded;
  EXPECT_FALSE(Read(many, bounded, {.memory_per_byte = 1}));
  ASSERT_TRUE(Read(many, bounded, {.memory_per_byte = 16}));
  EXPECT_EQ(bounded.values.size(), 100001u);
}

TEST(BindingTest, ReadingIsLenient) {
  // Unknown keys ignored; keys in another letter case matched; null leaves
  // values alone and makes optionals absent; missing keys keep zero values.
  Sample s;
  s.maybe = true;
  s.small = 5;
  auto r = Read(R"({"unknown":{"deep":[1,2]},"ID":"x","COLOR":"blue","Small":null,"maybe":null,"wait":7})", s);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(s.base.ID, "x");
  EXPECT_EQ(s.color, "blue");
  EXPECT_EQ(s.small, 5);
  EXPECT_FALSE(s.maybe.has_value());
  EXPECT_EQ(s.wait, Duration(7));
  EXPECT_TRUE(s.items.empty());
}

TEST(BindingTest, ExactKeyWinsOverFoldedOne) {
  Sample s;
  ASSERT_TRUE(Read(R"({"ID":"folded","id":"exact","Id":"folded2"})", s));
  EXPECT_EQ(s.base.ID, "exact");
}

TEST(BindingTest, ExactModeIgnoresOtherCases) {
  Sample s;
  ASSERT_TRUE(Read(R"({"ID":"x","color":"c"})", s, ReadOptions{KeyMatch::kExact}));
  EXPECT_EQ(s.base.ID, "");
  EXPECT_EQ(s.color, "c");
}

TEST(BindingTest, WrongTypesAreClearErrors) {
  struct Case {
    std::string json, error;
  };
  const Case cases[] = {
      {R"({"small":"5"})", R"(cannot read JSON key "small": expected an integer, found string)"},
      {R"({"small":1.5})", R"(cannot read JSON key "small": the number 1.5 is not an integer of the expected range)"},
      {R"({"small":4294967296})", R"(cannot read JSON key "small": the number 4294967296 overflows the field)"},
      {R"({"big":-1})", R"(cannot read JSON key "big": the number -1 is not an integer of the expected range)"},
      {R"({"items":[{"name":"a"},{"name":3}]})", R"(cannot read JSON key "items.1.name": expected a string, found number)"},
      {R"({"byIndex":{"x":[]}})", R"(cannot read JSON key "byIndex": map key "x" is not an integer)"},
      {R"({"byName":{"k":{"count":true}}})", R"(cannot read JSON key "byName.k.count": expected an integer, found boolean)"},
      {R"({"at":"yesterday"})", R"(cannot read JSON key "at": cannot parse "yesterday" as an RFC 3339 time stamp: expected the form 2006-01-02T15:04:05Z07:00)"},
      {R"({"wait":"1s"})", R"(cannot read JSON key "wait": expected an integer count of nanoseconds, found string)"},
      {R"({"quoted":42})", R"(cannot read JSON key "quoted": expected a string holding a JSON value, found number)"},
      {R"([1])", R"(cannot read JSON: expected an object, found array)"},
  };
  for (const Case& c : cases) {
    Sample s;
    auto r = Read(c.json, s);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().Text(), c.error);
  }
  Sample s;
  auto r = Read("{\"small\":", s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("invalid JSON"), std::string::npos);
}

// Reading takes what the value keeps, not a tree of the text: a record read
// from 20 MiB of a member it does not know takes next to nothing, one that
// keeps such a member raw takes its text. Before, both took some 16 times
// the text.
TEST(BindingTest, ReadingTakesWhatTheValueKeeps) {
  const std::string junk = testing::Repeated("[{}]", (size_t{20} << 20) / 5);
  const std::string unknown = R"({"id":"x","unknown":[)" + junk + "]}";
  const std::string raw = R"({"id":"x","raw":[)" + junk + "]}";
  {
    testing::HeapPeak peak;
    Sample s;
    ASSERT_TRUE(Read(unknown, s));
    EXPECT_EQ(s.base.ID, "x");
    EXPECT_LT(peak.Bytes(), int64_t{1} << 20);
  }
  {
    testing::HeapPeak peak;
    Sample s;
    ASSERT_TRUE(Read(raw, s));
    EXPECT_EQ(s.raw.text.size(), junk.size() + 2);
    EXPECT_LT(peak.Bytes(), static_cast<int64_t>(raw.size()) + (int64_t{1} << 20));
  }
}

TEST(BindingTest, RawValuesKeepTheirExactText) {
  Sample s;
  ASSERT_TRUE(Read(R"({"raw": {"big": 12345678901234567890123, "f": 1.0e2} })", s));
  EXPECT_EQ(s.raw.text, R"({"big": 12345678901234567890123, "f": 1.0e2})");
  s.raw.text = "{bad";
  EXPECT_FALSE(Write(s));
}

}  // namespace
}  // namespace vivodareze::json

namespace vivodareze::json {
namespace {

// A record whose binary name differs from its JSON name.
struct Renamed {
  std::string Name;
  static constexpr auto Fields() {
    using R = Renamed;
    return Table(MakeField("name", &R::Name).WithBinaryName("n"));
  }
};

// A member the server sends either as a text (meaning "none") or as an
// object: read and written by a codec of its own field, left out when empty.
struct Progress {
  int64_t Done = 0;
  std::string Note;  // what a text said instead
};

struct ProgressCodec {
  static Result<void> Read(const Value& v, Progress& out) {
    if (v.kind() == Kind::kString) {
      out = Progress{.Note = v.string()};
      return Ok();
    }
    if (v.kind() != Kind::kObject) return Failure(New("a progress is a text or an object"));
    const Value* done = v.Find("done");
    if (done == nullptr || done->kind() != Kind::kNumber) return Failure(New("a progress needs \"done\""));
    out = Progress{.Done = std::stoll(std::string(done->number_text()))};
    return Ok();
  }
  static Result<void> Write(Writer& w, const Progress& p) {
    if (p.Done < 0) return Failure(New("negative progress"));
    w.BeginObject();
    w.Key("done");
    w.Int(p.Done);
    w.EndObject();
    return Ok();
  }
  static bool Empty(const Progress& p) { return p.Done == 0; }
};

// A definition kept exactly as read.
class Definition {
 public:
  Definition() = default;
  explicit Definition(FreeObject object) : object_(std::move(object)) {}
  const FreeObject& object() const { return object_; }

 private:
  FreeObject object_;
};

struct Job {
  std::string Name;
  Progress State;
  std::vector<Definition> Definitions;
  static constexpr auto Fields() {
    using R = Job;
    return Table(MakeField("name", &R::Name), MakeField("state", &R::State, kOmitEmpty).WithCodec<ProgressCodec>(),
                 MakeField("definitions", &R::Definitions, kOmitEmpty));
  }
};

TEST(BindingTest, FieldCodecsAndKeptObjects) {
  static_assert(KeepsObject<Definition>);
  static_assert(!KeepsObject<Inner>);
  Job job;
  // A text and an object both read through the codec; null leaves the member.
  ASSERT_TRUE(Read(R"({"name":"j","state":"unused","definitions":[{"b":1.50,"a":[true]},{}]})", job));
  EXPECT_EQ(job.State.Note, "unused");
  EXPECT_EQ(job.State.Done, 0);
  ASSERT_TRUE(Read(R"({"state":{"done":7}})", job));
  EXPECT_EQ(job.State.Done, 7);
  ASSERT_TRUE(Read(R"({"state":null})", job));
  EXPECT_EQ(job.State.Done, 7);
  // Kept objects come back with their members, order and number texts as read.
  EXPECT_EQ(Write(job).value_or("<error>"),
            R"({"name":"j","state":{"done":7},"definitions":[{"b":1.50,"a":[true]},{}]})");
  // The codec decides emptiness.
  job.State.Done = 0;
  job.Definitions.clear();
  EXPECT_EQ(Write(job).value_or("<error>"), R"({"name":"j"})");
  // Its errors name the field; a kept object must be an object.
  auto bad = Read(R"({"state":[1]})", job);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), R"(cannot read JSON key "state": a progress is a text or an object)");
  auto not_object = Read(R"({"definitions":[{},3]})", job);
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error().Text(), R"(cannot read JSON key "definitions.1": expected an object, found number)");
  job.State.Done = -1;
  EXPECT_FALSE(Write(job));
}

// A bounded read counts every block its value takes and fails before the
// value outgrows the bound; an unbounded read takes what the value needs.
TEST(BindingTest, ABoundedReadFailsBeforeItsValueOutgrowsTheBound) {
  constexpr size_t kCount = size_t{1} << 20;
  std::string tiny = "{";
  std::string same = "{";
  for (size_t i = 0; i < kCount; ++i) {
    tiny += fmt::format("{}\"k{}\":\"\"", i ? "," : "", i);
    same += fmt::format("{}\"k\":\"{}\"", i ? "," : "", i);
  }
  tiny += "}";
  same += "}";
  const std::string trees = R"({"definitions":[)" + testing::Repeated("{}", kCount) + "]}";
  const std::string coded = R"({"state":[)" + testing::Repeated("[]", kCount) + "]}";
  const ReadOptions bounded{.memory_per_byte = 3};
  struct Case {
    const char* name;
    const std::string& text;
    bool into_map;
    bool ok;
    const char* where;  // the key path the error names
  };
  const Case cases[] = {
      {"distinct tiny members into a map", tiny, true, false, "cannot read JSON key \"k"},
      {"one member many times", same, true, true, ""},
      {"objects kept whole", trees, false, false, "cannot read JSON key \"definitions."},
      {"a large member for a codec", coded, false, false, "cannot read JSON key \"state\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> map;
    Job job;
    testing::HeapPeak peak;
    auto read = c.into_map ? Read(c.text, map, bounded) : Read(c.text, job, bounded);
    EXPECT_LT(peak.Bytes(), static_cast<int64_t>(3 * c.text.size() + kReadAllowance));
    ASSERT_EQ(read.has_value(), c.ok) << (read ? "" : read.error().Text());
    if (!c.ok) {
      EXPECT_TRUE(read.error().Text().starts_with(c.where)) << read.error().Text();
      EXPECT_NE(read.error().Text().find("would take more than"), std::string::npos) << read.error().Text();
    }
  }
  std::map<std::string, std::string> one;
  ASSERT_TRUE(Read(same, one, bounded));
  EXPECT_EQ(one.size(), 1u);
  std::map<std::string, std::string> all;
  ASSERT_TRUE(Read(tiny, all));
  EXPECT_EQ(all.size(), kCount);
}

// A count where null is a fault, not "no value".
struct StrictCountCodec {
  static constexpr bool kReadsNull = true;
  static Result<void> Read(const Value& v, int64_t& out) {
    if (v.kind() != Kind::kNumber) return Failure(Errorf("{} is not a count", v.raw()));
    out = std::stoll(std::string(v.number_text()));
    return Ok();
  }
  static Result<void> Write(Writer& w, int64_t n) {
    w.Int(n);
    return Ok();
  }
  static bool Empty(int64_t n) { return n == 0; }
};

// Known members, one of them inline, and whatever else the sender put
// beside them.
struct Place {
  std::string Host;
  static constexpr auto Fields() { return Table(MakeField("host", &Place::Host, kOmitEmpty)); }
};

struct Styled {
  std::string Name;
  Place Where;
  int64_t Count = 0;
  std::map<std::string, record::RawJSON> Rest;
  static constexpr auto Fields() {
    using R = Styled;
    return Table(MakeField("name", &R::Name, kOmitEmpty), MakeField("", &R::Where, kInline),
                 MakeField("count", &R::Count, kOmitEmpty).WithCodec<StrictCountCodec>(),
                 MakeField("", &R::Rest, record::kRest | kOmitEmpty));
  }
};

// Lists of texts written the usual way are read in one go; the answer (the
// texts, or the error) is the one of the element-by-element reading, which
// a memory bound keeps to. The same holds for such lists kept with all
// their texts in one vector (record::TextLists), written as the vector of
// vectors is.
TEST(BindingTest, ListsOfTextsReadAsElementByElement) {
  using Pairs = std::vector<std::vector<std::string>>;
  for (const std::string text : {
           R"([])",
           R"([[]])",
           R"([["k1","_r1"],["k2","_r2"],[],["only"]])",
           R"([["",""]])",
           R"([ ["a","b"]])",
           R"([["a", "b"]])",
           R"([["a","b"] ])",
           R"([["a\"b","c\\"]])",
           R"([["a\u00e9"]])",
           "[[\"\xc3\xa9\"]]",
           "[[\"\xff\"]]",
           R"([["a",null]])",
           R"([null,["a"]])",
           R"([["a",1]])",
           R"([["a"],"b"])",
           R"([["a"],{}])",
           R"(null)",
       }) {
    SCOPED_TRACE(text);
    Pairs quick = {{"left", "over"}}, counted = quick;
    record::TextLists flat = quick, flat_counted = quick;
    auto a = Read(text, quick);
    auto b = Read(text, counted, {.memory_per_byte = 1000});
    auto c = Read(text, flat);
    auto d = Read(text, flat_counted, {.memory_per_byte = 1000});
    ASSERT_EQ(a.has_value(), b.has_value());
    ASSERT_EQ(a.has_value(), c.has_value());
    ASSERT_EQ(a.has_value(), d.has_value());
    if (!a) {
      EXPECT_EQ(a.error().Text(), b.error().Text());
      EXPECT_EQ(a.error().Text(), c.error().Text());
      EXPECT_EQ(a.error().Text(), d.error().Text());
      continue;
    }
    EXPECT_EQ(quick, counted);
    EXPECT_EQ(flat, record::TextLists(quick));
    EXPECT_EQ(flat_counted, record::TextLists(quick));
    EXPECT_EQ(*Write(flat), *Write(quick));
  }
  // The texts of all the lists in one vector are counted against the bound.
  std::string many = "[";
  for (int i = 0; i < 20000; ++i) many += R"(["k","r"],)";
  many += "[]]";
  record::TextLists bounded;
  EXPECT_FALSE(Read(many, bounded, {.memory_per_byte = 1}));
  ASSERT_TRUE(Read(many, bounded, {.memory_per_byte = 64}));
  EXPECT_EQ(bounded.size(), 20001u);
  EXPECT_EQ(bounded[19999][1], "r");
  EXPECT_TRUE(bounded[20000].empty());
  std::vector<std::string> texts = {"left"};
  ASSERT_TRUE(Read(R"(["a","bc",""])", texts).has_value());
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "bc", ""}));
}

TEST(BindingTest, RestOfTheMembersStandsAtTheRecordsLevel) {
  using Rest = std::map<std::string, record::RawJSON>;
  Styled s;
  // Every member no field takes is kept as written, null ones excepted; a
  // key in another letter case is not taken (only exact keys are).
  ASSERT_TRUE(Read(R"({"z":[1, 2.50],"name":"v","host":"h","count":3,"a":{"b":"c"},"gone":null,"Name":"x"})", s));
  EXPECT_EQ(s.Name, "v");
  EXPECT_EQ(s.Where.Host, "h");
  EXPECT_EQ(s.Count, 3);
  EXPECT_EQ(s.Rest, (Rest{{"Name", {R"("x")"}}, {"a", {R"({"b":"c"})"}}, {"z", {"[1, 2.50]"}}}));
  // Written after the fields that come before the rest, in key order; a
  // kept member named like a field (of an inline record too), or empty, is
  // not written, so no key is written twice.
  s.Rest["name"] = {R"("shadow")"};
  s.Rest["host"] = {R"("shadow")"};
  s.Rest["e"] = {};
  const std::string text = Write(s).value_or("<error>");
  EXPECT_EQ(text, R"({"name":"v","host":"h","count":3,"Name":"x","a":{"b":"c"},"z":[1,2.50]})");
  Styled again;
  ASSERT_TRUE(Read(text, again));
  EXPECT_EQ(Write(again).value_or("<again>"), text);

  // A codec that reads null is handed it; others never see it.
  Styled counted;
  counted.Count = 5;
  auto null_count = Read(R"({"count":null})", counted);
  ASSERT_FALSE(null_count);
  EXPECT_EQ(null_count.error().Text(), R"(cannot read JSON key "count": null is not a count)");
  ASSERT_TRUE(Read(R"({"name":null})", counted));
  EXPECT_EQ(counted.Count, 5);
}

TEST(FieldTableTest, DescribesRecordsWithoutACodec) {
  static_assert(record::Record<Sample>);
  static_assert(!record::Record<std::string>);
  // The binary name belongs to the binary codec alone: JSON writes and reads
  // the JSON name, and a key spelled like the binary name is an unknown key.
  Renamed r{"x"};
  EXPECT_EQ(Write(r).value_or("<error>"), R"({"name":"x"})");
  Renamed by_binary_name;
  ASSERT_TRUE(Read(R"({"n":"y"})", by_binary_name));
  EXPECT_EQ(by_binary_name.Name, "");
  ASSERT_TRUE(Read(R"({"name":"z"})", r));
  EXPECT_EQ(r.Name, "z");
  // ForEachField visits members in table order and may change them.
  Inner inner{"n", 1};
  std::vector<std::string> names;
  record::ForEachField(inner, [&](const auto& field, auto& member) {
    names.emplace_back(field.name);
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(member)>, int64_t>) member = 9;
  });
  EXPECT_EQ(names, (std::vector<std::string>{"name", "count"}));
  EXPECT_EQ(inner.Count, 9);
}

}  // namespace
}  // namespace vivodareze::json
