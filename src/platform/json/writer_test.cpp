#include "platform/json/writer.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace vivodareze::json {
namespace {

TEST(WriterTest, EscapesTextsForEveryPeer) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", R"("line\u2028para\u2029")"},
      {"\\ \n\r\t\b\f\x01\x1f", R"("\\ \n\r\t\b\f\u0001\u001f")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"bad\xff\xc3", R"("bad\ufffd\ufffd")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, c.out);
    // Room for a large text is reserved by this count.
    EXPECT_EQ(QuotedLength(c.in), c.out.size()) << c.out;
  }
  // The same inside long plain text, at every place of the blocks that are
  // looked at sixteen and 64 bytes at a time, and far into the text (each
  // way of doing it is compared byte by byte in quote_test.cpp).
  std::vector<size_t> places;
  for (size_t at = 0; at < 140; ++at) places.push_back(at);
  for (size_t at = 8192 - 20; at < 8192 + 20; ++at) places.push_back(at);
  places.push_back(3 * 8192 + 7);
  for (const Case& c : cases) {
    const std::string_view inner = std::string_view(c.out).substr(1, c.out.size() - 2);
    for (size_t before : places) {
      const std::string head(before, 'a'), tail(70 - before % 9, 'z');
      std::string out = "x";
      AppendQuoted(out, head + c.in + tail);
      ASSERT_EQ(out, "x\"" + head + std::string(inner) + tail + "\"") << before;
      ASSERT_EQ(QuotedLength(head + c.in + tail), out.size() - 1) << before;
    }
  }
}

TEST(WriterTest, PlacesSeparators) {
  Writer w;
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(-1);
  w.Uint(std::numeric_limits<uint64_t>::max());
  w.BeginObject();
  w.EndObject();
  w.EndArray();
  w.Key("b");
  w.Bool(false);
  w.Key("c");
  w.Null();
  w.EndObject();
  EXPECT_EQ(w.text(), R"({"a":[-1,18446744073709551615,{}],"b":false,"c":null})");
}

TEST(WriterTest, DoublesInShortestForm) {
  struct Case {
    double v;
    std::string out;
  };
  const Case cases[] = {{0, "0"},         {1.5, "1.5"},       {-0.1, "-0.1"},     {1e20, "100000000000000000000"},
                        {1e21, "1e+21"},  {1e-7, "1e-7"},     {1e-6, "0.000001"}, {123456789, "123456789"}};
  for (const Case& c : cases) {
    Writer w;
    ASSERT_TRUE(w.Double(c.v));
    EXPECT_EQ(w.text(), c.out) << c.v;
  }
  Writer w;
  EXPECT_FALSE(w.Double(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(w.Double(std::numeric_limits<double>::infinity()));
}

TEST(WriterTest, RawJSONIsCompactedEscapedAndChecked) {
  Writer w;
  w.BeginArray();
  ASSERT_TRUE(w.Raw(" { \"a\" : [ 1.50 , \"x <y> & \\\" z\" ] } "));
  ASSERT_TRUE(w.Raw(""));
  w.EndArray();
  EXPECT_EQ(w.text(), R"([{"a":[1.50,"x \u003cy\u003e \u0026 \" z"]},null])");
  Writer bad;
  auto r = bad.Raw("{\"a\":");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("invalid raw JSON"), std::string::npos);
}

// Appending raw JSON compacts it the same way, in place after what is there;
// an invalid text appends nothing.
TEST(WriterTest, AppendRawCompactsInPlaceAndLeavesTheTextAloneWhenInvalid) {
  struct Case {
    std::string_view raw;
    std::string_view want;
  } cases[] = {
      {"\t[ 1 ,\r\n 2 ]\n", "[1,2]"},
      {R"({"k":"a \\\" b\\"})", R"({"k":"a \\\" b\\"})"},  // escaped quote and backslash end no text
      {"\"\xE2\x80\xA8|\xE2\x80\xA9|\xE2\x82\xAC\"", R"("\u2028|\u2029|)" "\xE2\x82\xAC\""},
      {R"(  "<&>"  )", R"("\u003c\u0026\u003e")"},
      {"", "null"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    ASSERT_TRUE(AppendRaw(out, c.raw)) << c.raw;
    EXPECT_EQ(out, "x" + std::string(c.want)) << c.raw;
    EXPECT_EQ(Compact(c.raw.empty() ? "null" : c.raw), c.want) << c.raw;
  }
  std::string out = "x";
  EXPECT_FALSE(AppendRaw(out, R"({"a":1} {"b":2})"));
  EXPECT_EQ(out, "x");
}

// A refused text takes back the separator written before it.
TEST(WriterTest, RefusedRawTextLeavesNoSeparatorBehind) {
  Writer w;
  w.BeginObject();
  w.Key("a");
  ASSERT_FALSE(w.Raw("[1,"));
  ASSERT_TRUE(w.Raw(" [ 1 ] "));
  ASSERT_FALSE(w.Raw("x"));
  w.Key("b");
  ASSERT_TRUE(w.Raw("\"<\""));
  w.EndObject();
  EXPECT_EQ(w.text(), R"({"a":[1],"b":"\u003c"})");
  std::string out = "[";
  auto r = AppendRaw(out, "{\"a\":tru}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "invalid raw JSON: invalid JSON at offset 5: invalid literal");
  EXPECT_EQ(out, "[");
}

}  // namespace
}  // namespace vivodareze::json
