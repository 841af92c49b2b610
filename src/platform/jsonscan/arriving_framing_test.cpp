#include "platform/jsonscan/arriving_framing.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/jsonscan/reader.h"

namespace vivodareze::jsonscan {
namespace {

// What a framing pass found: "framed" with the spans, or why not.
struct Pass {
  std::string outcome;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
  bool operator==(const Pass&) const = default;
};

std::vector<std::pair<std::uint32_t, std::uint32_t>> Pairs(const std::vector<Span>& spans) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (const Span& s : spans) out.emplace_back(s.open, s.close);
  return out;
}

// The pass over the whole body as the envelope's reader made it before
// bodies were framed while they arrived.
Pass WholePass(std::string_view body, int max_depth) {
  if (!simdjson::validate_utf8(body.data(), body.size())) return {"not UTF-8", {}};
  const char* const begin = body.data();
  Scanner s(begin, begin + body.size(), max_depth);
  if (s.Peek() != '{') return {"not an object", {}};
  Scanner pass(s.pos() + 1, s.end(), max_depth);
  SpanIndex index;
  index.Opened(static_cast<std::size_t>(s.pos() - begin));
  if (!pass.Close('{', 1, &index, begin)) {
    return {std::string(pass.fault()) + " at " + std::to_string(pass.fault_at() - begin), {}};
  }
  return {"framed", Pairs(index.spans())};
}

Pass Finished(ArrivingFraming& framing, std::string_view body) {
  switch (framing.Finish(body)) {
    case ArrivingFraming::Outcome::kFramed: return {"framed", Pairs(framing.spans())};
    case ArrivingFraming::Outcome::kNotObject: return {"not an object", {}};
    case ArrivingFraming::Outcome::kNotUTF8: return {"not UTF-8", {}};
    case ArrivingFraming::Outcome::kFault:
      return {std::string(framing.fault()) + " at " + std::to_string(framing.fault_offset()), {}};
  }
  return {};
}

struct Case {
  std::string name;
  std::string body;
  int max_depth = 1000;
};

// Bodies whose framing turns on bytes that a cut can separate: escapes (a
// backslash and what it escapes, runs of backslashes), quotes, multi-byte
// characters, brackets inside strings; each also shifted across the 64-byte
// blocks by a string member in front of it.
std::vector<Case> Cases() {
  const std::vector<Case> cores = {
      {"batch", R"({"id":"c1","result":[{"_key":"a","_id":"c/a","_rev":"r","n":-1.5e+10,"x":[1,[2,[]]]},)"
                R"({"_key":"b\"]}","s":"\\","t":"\\\"{","u":"\u00e9"}],"hasMore":true})"},
      {"utf8", "{\"a\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\",\"b\":[\"\xe2\x82\xac\"]}"},
      {"brackets in strings", R"({"a":"]}[{","b":{"c":"}"},"d":["]"]})"},
      {"white space", " \r\n\t{ \"a\" : [ 1 , { } ] , \"b\" : \"x\" }  "},
      {"text after the object", R"({"a":[1]} {"b":2})"},
      {"control character", "{\"a\":\"x\x01y\",\"b\":[1]}"},
      {"control character escaped", "{\"a\":\"x\\\x01y\"}"},
      {"backslash outside", R"({"a":[1,\2]})"},
      {"mismatched", R"({"a":[1,2},"b":3})"},
      {"unterminated string", R"({"a":"xyz)"},
      {"ends in an escape", R"({"a":"xyz\)"},
      {"unclosed object", R"({"a":[1,{"b":2}])"},
      {"too deep", R"({"a":[[[1]]],"b":2})", 3},
      {"deep enough", R"({"a":[[1]],"b":2})", 3},
      {"not UTF-8", "{\"a\":\"\xff\",\"b\":[}"},
      {"cut character", "{\"a\":[\"x\"]}\xe2\x82"},
      {"not an object", R"([{"a":1}])"},
      {"empty", ""},
      {"blank", "  \n "},
  };
  std::vector<Case> out;
  for (const Case& c : cores) {
    for (std::size_t pad : {0, 1, 30, 62, 63}) {
      Case shifted = c;
      shifted.name += " shifted " + std::to_string(pad);
      const std::size_t open = c.body.find('{');
      if (pad != 0 && open != std::string::npos && open < 8) {
        shifted.body.insert(open + 1, "\"p\":\"" + std::string(pad, 'p') + "\",");
      }
      out.push_back(std::move(shifted));
    }
  }
  return out;
}

TEST(ArrivingFramingTest, FramesAsTheWholePassWhereverTheBodyIsCut) {
  ArrivingFraming framing;  // reused, as a cursor reuses it batch after batch
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const Pass want = WholePass(c.body, c.max_depth);
    ArrivingFraming fresh(c.max_depth);
    ArrivingFraming& f = c.max_depth == 1000 ? framing : fresh;
    EXPECT_EQ(Finished(f, c.body), want) << "never fed";
    for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
      f.Reset();
      f.Arrived(std::string_view(c.body).substr(0, cut));
      ASSERT_EQ(Finished(f, c.body), want) << "cut at " << cut;
    }
    for (std::size_t piece : {1, 7, 64, 100}) {
      f.Reset();
      for (std::size_t at = 0; at < c.body.size(); at += piece) f.Arrived(std::string_view(c.body).substr(0, at));
      ASSERT_EQ(Finished(f, c.body), want) << "pieces of " << piece;
    }
  }
}

// A body after another in the same buffer (a redirect's answer after the
// first one's) is framed anew once Reset, and a text from another buffer,
// or shorter than the last, starts over by itself.
TEST(ArrivingFramingTest, StartsOverForANewBody) {
  std::string buffer = std::string(R"({"a":"x)") + std::string(200, 'y');
  ArrivingFraming f;
  f.Arrived(buffer);
  EXPECT_GT(f.framed(), 0u);
  buffer = R"({"b":[1,2]})" + std::string(190, ' ');
  f.Reset();
  EXPECT_EQ(Finished(f, buffer), WholePass(buffer, 1000));

  const std::string first = R"({"a":")" + std::string(300, 'z');
  f.Arrived(first);
  const std::string second = R"({"c":{}})";
  EXPECT_EQ(Finished(f, second), WholePass(second, 1000));
  f.Arrived(std::string_view(second).substr(0, 2));
  EXPECT_EQ(Finished(f, std::string_view(second).substr(0, 1)), WholePass("{", 1000));
}

// ReadEnvelope given a pass made while the body arrived answers as it
// does without: the same documents and envelope, or the same error.
TEST(ArrivingFramingTest, ReadEnvelopeAnswersTheSameWithAPassMadeOnArrival) {
  const ReaderOptions envelope{.fields = {"id", "result", "hasMore"}};
  auto read = [&](const std::string& body, ArrivingFraming* framing) {
    std::string seen;
    auto r = ReadEnvelope(
        body, body.size(), envelope, 1, {"_key", "_rev"},
        [&](const Document& d) -> Result<void> {
          seen += std::string(d.raw()) + "@" + std::to_string(d.offset()) + " key=" +
                  (d.field(0) ? std::string(d.field(0)->text) : "-") + ";";
          return Ok();
        },
        [&](const Document& d) -> Result<void> {
          seen += "envelope id=" + (d.field(0) ? std::string(d.field(0)->raw) : "-") +
                  " list=" + (d.field(1) ? std::string(d.field(1)->raw) : "-");
          return Ok();
        },
        framing);
    return r ? seen : seen + " error: " + r.error().Text();
  };
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::string want = read(c.body, nullptr);
    ArrivingFraming framing;
    for (std::size_t cut : {std::size_t{0}, c.body.size() / 3, c.body.size() - c.body.size() / 4, c.body.size()}) {
      framing.Reset();
      framing.Arrived(std::string_view(c.body).substr(0, cut));
      EXPECT_EQ(read(c.body, &framing), want) << "cut at " << cut;
    }
  }
  // A pass made for another depth than the reader's is not the one it
  // would make, and is not used.
  const std::string deep = R"({"result":[{"_key":"a","x":[[[1]]]}]})";
  ArrivingFraming shallow(3);
  shallow.Arrived(deep);
  EXPECT_EQ(read(deep, &shallow), read(deep, nullptr));
  EXPECT_EQ(read(deep, nullptr).find("error"), std::string::npos);
}

}  // namespace
}  // namespace vivodareze::jsonscan
