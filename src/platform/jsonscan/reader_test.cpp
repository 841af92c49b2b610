#include "platform/jsonscan/reader.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace vivodareze::jsonscan {
namespace {

struct Seen {
  std::string raw;
  std::uint64_t offset = 0;
  std::vector<std::string> fields;  // "<absent>" or kind:raw|text
};

std::string Describe(const Field* f) {
  if (f == nullptr) return "<absent>";
  return std::to_string(static_cast<int>(f->kind)) + ":" + std::string(f->raw) + "|" + std::string(f->text);
}

// Feeds the body in chunks of `chunk` bytes (0: all at once).
Result<std::vector<Seen>> ReadChunked(std::string_view body, const ReaderOptions& options, std::size_t chunk) {
  std::vector<Seen> seen;
  Reader reader(options);
  auto collect = [&](const Document& d) -> Result<void> {
    Seen s{std::string(d.raw()), d.offset(), {}};
    for (std::size_t i = 0; i < options.fields.size(); ++i) s.fields.push_back(Describe(d.field(i)));
    seen.push_back(std::move(s));
    return Ok();
  };
  if (chunk == 0) {
    // The whole body read where it stands, from a buffer of exactly its
    // size: a read past its end is caught.
    std::unique_ptr<char[]> exact(new char[body.size() + (body.empty() ? 1 : 0)]);
    std::memcpy(exact.get(), body.data(), body.size());
    VZ_TRY(ReadAll(std::string_view(exact.get(), body.size()), options, collect));
    return seen;
  }
  for (std::size_t at = 0; at < body.size(); at += chunk) VZ_TRY(reader.Feed(body.substr(at, chunk), collect));
  VZ_TRY(reader.Finish());
  return seen;
}

TEST(ReaderTest, ArrayOfDocumentsHandsOverExactBytesAndTheFieldsAsked) {
  const std::string docs[] = {
      R"({"_key":"a1","_rev":"_x1","n":1.50,"big":12345678901234567890123,"s":"\u00e9\"}{"})",
      R"({ "nested" : {"_key":"not this one"}, "_key" : "b\/2" , "arr":[1,[2,{"]":"["}]] })",
      R"({"_rev":"r3","e":"\\","_key":"c3","_key":"c3-last"})",
      R"({})",
  };
  std::string body = " [\n" + docs[0] + " ,\n" + docs[1] + "," + docs[2] + ",\t" + docs[3] + "\n] \n";
  ReaderOptions options{.framing = Framing::kArray, .fields = {"_key", "_rev", "nested", "arr"}};
  auto whole = ReadChunked(body, options, 0);
  ASSERT_TRUE(whole) << whole.error().Text();
  ASSERT_EQ(whole->size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*whole)[i].raw, docs[i]);
    EXPECT_EQ(body.substr((*whole)[i].offset, docs[i].size()), docs[i]);
  }
  EXPECT_EQ((*whole)[0].fields, (std::vector<std::string>{"3:\"a1\"|a1", "3:\"_x1\"|_x1", "<absent>", "<absent>"}));
  EXPECT_EQ((*whole)[1].fields, (std::vector<std::string>{"3:\"b\\/2\"|b/2", "<absent>",
                                                          "5:{\"_key\":\"not this one\"}|",
                                                          "4:[1,[2,{\"]\":\"[\"}]]|"}));
  EXPECT_EQ((*whole)[2].fields[0], "3:\"c3\"|c3");
  EXPECT_EQ((*whole)[3].fields, (std::vector<std::string>(4, "<absent>")));

  // Any split of the body into chunks gives the same documents.
  for (std::size_t chunk : {1u, 2u, 3u, 7u, 16u, 61u}) {
    auto split = ReadChunked(body, options, chunk);
    ASSERT_TRUE(split) << chunk << ": " << split.error().Text();
    ASSERT_EQ(split->size(), whole->size()) << chunk;
    for (std::size_t i = 0; i < split->size(); ++i) {
      EXPECT_EQ((*split)[i].raw, (*whole)[i].raw) << chunk;
      EXPECT_EQ((*split)[i].offset, (*whole)[i].offset) << chunk;
      EXPECT_EQ((*split)[i].fields, (*whole)[i].fields) << chunk;
    }
  }
}

// With fold_case, a name no member has exactly is matched without regard to
// ASCII case: an exact member wins wherever it stands, else the first that
// folds to it. Without, only exact names count. The same whether the body
// is read whole, chunk by chunk or pulled one document at a time.
TEST(ReaderTest, FoldCaseFallsBackToMembersNamedInAnotherCase) {
  struct Case {
    std::string doc;
    std::string key, rev;  // fields read with fold_case
    std::string exact_key = "<absent>", exact_rev = "<absent>";  // without
  };
  const Case cases[] = {
      {R"({"_KEY":"a"})", "3:\"a\"|a", "<absent>"},
      {R"({"_KEY":"a","_key":"b"})", "3:\"b\"|b", "<absent>", "3:\"b\"|b"},
      {R"({"_key":"b","_KEY":"a"})", "3:\"b\"|b", "<absent>", "3:\"b\"|b"},
      {R"({"_Key":"a","_KEY":"c"})", "3:\"a\"|a", "<absent>"},
      {R"({"_k\u0045y":"e","_rEv":7})", "3:\"e\"|e", "2:7|"},
      // Every name found exactly before a folded one: the exact ones stand.
      {R"({"_key":"k","_rev":"r","_REV":"s"})", "3:\"k\"|k", "3:\"r\"|r", "3:\"k\"|k", "3:\"r\"|r"},
      {R"({"_key":"k","_REV":{"x":[1]},"_rev":"r"})", "3:\"k\"|k", "3:\"r\"|r", "3:\"k\"|k", "3:\"r\"|r"},
      {R"({"_REV":{"x":[1]},"n":[]})", "<absent>", "5:{\"x\":[1]}|"},
      // Only ASCII letters fold; a name of another length never matches.
      {"{\"_k\xc3\x89y\":\"x\",\"_keys\":\"y\",\"key\":\"z\"}", "<absent>", "<absent>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    const std::string body = "[" + c.doc + "," + c.doc + "]";
    for (const bool fold : {true, false}) {
      const ReaderOptions options{.framing = Framing::kArray, .fields = {"_key", "_rev"}, .fold_case = fold};
      const std::vector<std::string> expected =
          fold ? std::vector<std::string>{c.key, c.rev} : std::vector<std::string>{c.exact_key, c.exact_rev};
      for (std::size_t chunk : {0u, 1u, 5u}) {
        auto seen = ReadChunked(body, options, chunk);
        ASSERT_TRUE(seen) << chunk << ": " << seen.error().Text();
        ASSERT_EQ(seen->size(), 2u);
        EXPECT_EQ((*seen)[0].fields, expected) << fold << " " << chunk;
        EXPECT_EQ((*seen)[1].fields, expected) << fold << " " << chunk;
      }
      Pull pull(body, options);
      for (int i = 0; i < 2; ++i) {
        auto d = pull.Next();
        ASSERT_TRUE(d && *d != nullptr);
        EXPECT_EQ((std::vector<std::string>{Describe((*d)->field(0)), Describe((*d)->field(1))}), expected) << fold;
      }
    }
  }
}

// Random documents full of what trips a framer or a member scanner
// (brackets and quotes in strings, runs of backslashes, strings longer than
// a block), with "_key" first or after nested values.
std::vector<std::string> RandomDocuments(unsigned seed, int count) {
  std::mt19937 rng(seed);
  auto random_string = [&] {
    static const char* const pieces[] = {"a", "{", "}", "[", "]", "\\\"", "\\\\", "\\\\\\\"", "\\u00e9",
                                         ",", ":", " ", "\xc3\xa9", "\\n", "xyz0123456789"};
    std::string out = "\"";
    const int n = static_cast<int>(rng() % 40) + (rng() % 4 == 0 ? 60 : 0);
    for (int i = 0; i < n; ++i) out += pieces[rng() % std::size(pieces)];
    return out + "\"";
  };
  std::function<std::string(int)> random_value = [&](int depth) -> std::string {
    switch (depth > 3 ? rng() % 3 : rng() % 5) {
      case 0: return random_string();
      case 1: return std::to_string(static_cast<int>(rng() % 100000) - 50000);
      case 2: return "true";
      case 3: {
        std::string out = "[";
        for (int i = 0, n = static_cast<int>(rng() % 4); i < n; ++i) out += (i ? "," : "") + random_value(depth + 1);
        return out + "]";
      }
      default: {
        std::string out = "{";
        for (int i = 0, n = static_cast<int>(rng() % 4); i < n; ++i) {
          out += (i ? ", " : "") + random_string() + ":" + random_value(depth + 1);
        }
        return out + "}";
      }
    }
  };
  std::vector<std::string> docs;
  for (int i = 0; i < count; ++i) {
    const std::string key = "\"_key\":" + random_string();
    const std::string value = "\"v\":" + random_value(0);
    docs.push_back("{" + (rng() % 2 == 0 ? key + "," + value : value + "," + key) + "}");
  }
  return docs;
}

TEST(ReaderTest, RandomDocumentsSurviveEveryChunking) {
  const std::vector<std::string> docs = RandomDocuments(3, 300);
  std::string body = "[";
  for (std::size_t i = 0; i < docs.size(); ++i) body += (i ? ",\n" : "") + docs[i];
  body += "]";
  ReaderOptions options{.framing = Framing::kArray, .fields = {"_key"}};
  auto whole = ReadChunked(body, options, 0);
  ASSERT_TRUE(whole) << whole.error().Text();
  for (std::size_t chunk : {0u, 1u, 13u, 63u, 64u, 65u, 127u, 1000u}) {
    auto seen = ReadChunked(body, options, chunk);
    ASSERT_TRUE(seen) << chunk << ": " << seen.error().Text();
    ASSERT_EQ(seen->size(), docs.size()) << chunk;
    for (std::size_t i = 0; i < docs.size(); ++i) {
      ASSERT_EQ((*seen)[i].raw, docs[i]) << chunk << " #" << i;
      ASSERT_EQ((*seen)[i].fields, (*whole)[i].fields) << chunk << " #" << i;
    }
  }
}

TEST(ReaderTest, StreamOfLogEventsReadsTheirHeadersAndPassesDataThrough) {
  const std::string body =
      R"({"tick":"123","type":2300,"db":"x","cuid":"y","tid":"0","data":{"_key":"k","v":1.0e3}})"
      "\n"
      R"({"tick":"18446744073709551615","type":2001,"db":"x","cuid":"y","tid":"9","data":{}})"
      "\n";
  ReaderOptions options{.framing = Framing::kStream, .fields = {"tick", "type", "db", "cuid", "tid", "data"}};
  std::vector<std::uint64_t> ticks, types;
  std::vector<std::string> data;
  auto r = ReadAll(body, options, [&](const Document& d) -> Result<void> {
    auto tick = d.Find("tick")->Uint();
    auto type = d.Find("type")->Uint();
    if (!tick || !type) return Failure(Errorf("bad header"));
    ticks.push_back(*tick);
    types.push_back(*type);
    data.emplace_back(d.Find("data")->raw);
    EXPECT_EQ(d.Find("other"), nullptr);
    return Ok();
  });
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(ticks, (std::vector<std::uint64_t>{123, 18446744073709551615u}));
  EXPECT_EQ(types, (std::vector<std::uint64_t>{2300, 2001}));
  EXPECT_EQ(data, (std::vector<std::string>{R"({"_key":"k","v":1.0e3})", "{}"}));
}

// A whole body's views point into the body itself, whether the document was
// read in place (room to spare past the body) or from the private padded
// copy the reader makes near the body's end, and nested readers on one
// thread (which share the thread's parsers) leave the outer views intact.
TEST(ReaderTest, WholeBodyViewsPointIntoTheBody) {
  const std::string doc = R"({"id":"c\u00e9 1","result":[{"_key":"a"},{"_key":"b"}],"hasMore":true})";
  const ReaderOptions outer{.framing = Framing::kStream, .fields = {"id", "result"}};
  const ReaderOptions inner{.framing = Framing::kArray, .fields = {"_key"}};
  for (std::size_t spare : {std::size_t{0}, kReadPadding}) {
    SCOPED_TRACE(spare);
    std::string body = doc;
    body.reserve(body.size() + spare);
    const char* begin = body.data();
    const char* end = begin + body.size();
    int documents = 0;
    auto r = ReadAllPadded(body, body.size() + spare, outer, [&](const Document& d) -> Result<void> {
      const Field* result = d.field(1);
      EXPECT_TRUE(result->raw.data() >= begin && result->raw.data() + result->raw.size() <= end);
      EXPECT_EQ(d.field(0)->text, "c\xc3\xa9 1");
      std::vector<std::string> keys;
      EXPECT_TRUE(ReadAll(result->raw, inner, [&](const Document& e) -> Result<void> {
                    keys.emplace_back(e.field(0)->text);
                    return Ok();
                  }).has_value());
      EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
      EXPECT_EQ(d.field(0)->text, "c\xc3\xa9 1");  // the outer document's decoded text survived
      EXPECT_EQ(result->raw, R"([{"_key":"a"},{"_key":"b"}])");
      ++documents;
      return Ok();
    });
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(documents, 1);
  }
}

// A reader that passes strings on leaves their text undecoded (and their
// escapes unchecked) but hands over the same raw bytes, in every chunking.
TEST(ReaderTest, UndecodedStringsKeepTheirRawBytes) {
  const std::string body = R"([{"o":1,"m":"a\"b\u00e9"},{"m":"\q","o":2},{"m":{"s":"\n"}}])";
  const ReaderOptions options{.framing = Framing::kArray, .fields = {"o", "m"}, .decode_strings = false};
  const std::vector<std::vector<std::string>> want = {
      {"2:1|", R"(3:"a\"b\u00e9"|)"}, {"2:2|", R"(3:"\q"|)"}, {"<absent>", R"(5:{"s":"\n"}|)"}};
  for (std::size_t chunk = 0; chunk <= body.size(); ++chunk) {
    auto seen = ReadChunked(body, options, chunk);
    ASSERT_TRUE(seen.has_value()) << seen.error().Text();
    ASSERT_EQ(seen->size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ((*seen)[i].fields, want[i]) << chunk;
  }
  // Decoding refuses the bad escape.
  EXPECT_FALSE(ReadChunked(body, {.framing = Framing::kArray, .fields = {"o", "m"}}, 0).has_value());
}

TEST(ReaderTest, UintRefusesWhatIsNotAnUnsignedInteger) {
  const std::string body = R"([{"a":-1,"b":"12x","c":1.5,"d":"","e":null,"f":"18446744073709551616"}])";
  ReaderOptions options{.fields = {"a", "b", "c", "d", "e", "f"}};
  auto r = ReadAll(body, options, [&](const Document& d) -> Result<void> {
    for (std::size_t i = 0; i < 6; ++i) EXPECT_FALSE(d.field(i)->Uint()) << i;
    return Ok();
  });
  ASSERT_TRUE(r) << r.error().Text();
}

TEST(ReaderTest, BadBodiesGetErrors) {
  struct Case {
    Framing framing;
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {Framing::kArray, R"({"a":1})", "expected an array of documents"},
      {Framing::kArray, R"([1])", "expected an object"},
      {Framing::kArray, R"([{},])", "expected an object"},
      {Framing::kArray, R"([{} {}])", "expected ',' or ']'"},
      {Framing::kArray, R"([{}] x)", "unexpected text after the array"},
      {Framing::kArray, R"([{"a":[}])", "mismatched brackets"},
      {Framing::kArray, R"([{"a":"}])", "ended inside a document"},
      {Framing::kArray, R"([{"a":1})", "before the array was closed"},
      {Framing::kArray, "", "before the array was closed"},
      {Framing::kArray, R"([{"_key":tru}])", "invalid JSON document at offset 1"},
      {Framing::kArray, R"([{"_key" 1}])", "invalid JSON document"},
      {Framing::kStream, R"({"a":1},{"b":2})", "expected an object"},
      {Framing::kStream, R"({"a":"\"})", "ended inside a document"},
      {Framing::kStream, std::string(1001, '[') , "expected an object"},
      {Framing::kStream, "{\"a\":" + std::string(1000, '['), "nesting too deep"},
  };
  for (const Case& c : cases) {
    ReaderOptions options{.framing = c.framing, .fields = {"_key"}};
    auto r = ReadAll(c.body, options, [](const Document&) -> Result<void> { return Ok(); });
    ASSERT_FALSE(r) << c.body;
    EXPECT_NE(r.error().Text().find(c.message), std::string::npos) << c.body << " -> " << r.error().Text();
  }
}

// What a document holds is checked where the reader walks: the members
// up to the last one asked for, the values read, and every string and
// byte of the text; whole and in chunks alike.
TEST(ReaderTest, DocumentsWithFaultsInsideAreRefused) {
  struct Case {
    std::string doc;
    std::string message;
  };
  const Case cases[] = {
      {"{\"_key\":\"a\",\"s\":\"x\x01y\"}", "control character in a string"},
      {"{\"_key\":\"a\",\"v\":[\"\\\x1f\"]}", "control character in a string"},
      {"{\"_key\":\"a\",\"s\":\"\xff\"}", "not UTF-8"},
      {"{\"_key\":\"a\",\"s\":\"\xc3\"}", "not UTF-8"},
      {R"({"n":01})", "expected ',' or '}' after a member"},
      {R"({"n":1.})", "invalid number"},
      {R"({"n":-})", "expected a value"},
      {R"({"n":1e})", "invalid number"},
      {R"({"n":+1})", "expected a value"},
      {R"({"n":.5})", "expected a value"},
      {R"({"n":nul})", "invalid literal"},
      {R"({"n":truee})", "expected ',' or '}' after a member"},
      {R"({"o":{1:2}})", "expected a member name"},
      {R"({"o":{"a" 1}})", "expected ':' after a member name"},
      {R"({"o":{"a":1 "b":2}})", "expected ',' or '}' after a member"},
      {R"({"o":[,1]})", "expected a value"},
      {R"({"o":["a":1]})", "expected ',' or ']' after an element"},
      {R"({"x":1,})", "expected a member name"},
      {R"({"x":1 2,"n":1})", "expected ',' or '}' after a member"},
      {R"({"x" 1,"n":1})", "expected ':' after a member name"},
      {R"({"_key":"\q"})", "unknown escape"},
      {R"({"_key":"\ud800"})", "lone high surrogate"},
      {R"({"\q":1,"n":1})", "unknown escape"},
  };
  const ReaderOptions options{.framing = Framing::kArray, .fields = {"_key", "n", "o"}};
  for (const Case& c : cases) {
    const std::string body = "[{},\n" + c.doc + "]";
    for (std::size_t chunk : {0u, 1u, 7u}) {
      auto r = ReadChunked(body, options, chunk);
      ASSERT_FALSE(r.has_value()) << c.doc;
      EXPECT_NE(r.error().Text().find(c.message), std::string::npos) << c.doc << " -> " << r.error().Text();
      // Said of the document, or of the byte where the framing stopped.
      EXPECT_TRUE(r.error().Text().find("document at offset 5:") != std::string::npos ||
                  r.error().Text().find("invalid JSON at offset 2") != std::string::npos)
          << r.error().Text();
    }
  }
  // Past the last member asked for, nested values are only followed.
  for (const std::string doc : {R"({"_key":"a","n":1,"o":{},"x":[tru, 01]})", R"({"v":{"a" "b"},"_key":"a"})"}) {
    EXPECT_TRUE(ReadChunked("[" + doc + "]", options, 0).has_value()) << doc;
  }
}

TEST(ReaderTest, ValuesAreReadAsWritten) {
  const std::string body =
      R"([{"n":-0,"o":{},"_key":""},{ "n" : 1E+2 , "o" : { "a" : [ ] } },{"n":-12.5e-7,"o":{"x":{"y":"}"}}},)"
      R"({"n":true},{"n":null,"_key":"a\/\"\u00e9"}])";
  const std::vector<std::vector<std::string>> want = {
      {"3:\"\"|", "2:-0|", "5:{}|"},
      {"<absent>", "2:1E+2|", "5:{ \"a\" : [ ] }|"},
      {"<absent>", "2:-12.5e-7|", "5:{\"x\":{\"y\":\"}\"}}|"},
      {"<absent>", "1:true|", "<absent>"},
      {"3:\"a\\/\\\"\\u00e9\"|a/\"\xc3\xa9", "0:null|", "<absent>"},
  };
  const ReaderOptions options{.framing = Framing::kArray, .fields = {"_key", "n", "o"}};
  for (std::size_t chunk : {0u, 1u, 5u}) {
    auto seen = ReadChunked(body, options, chunk);
    ASSERT_TRUE(seen.has_value()) << seen.error().Text();
    ASSERT_EQ(seen->size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ((*seen)[i].fields, want[i]) << chunk << " #" << i;
  }
}

// Where an invalid body fails, and with what, does not depend on how the
// network cut it: whole, byte by byte, or in pieces that put the fault inside
// or outside the 64-byte blocks the scanner reads at once.
TEST(ReaderTest, InvalidBodiesGetTheSameVerdictWhateverTheChunking) {
  const std::string pad(70, 'x');
  struct Case {
    Framing framing;
    std::string body;
    std::size_t max_document_bytes = std::size_t{256} << 20;
  };
  const Case cases[] = {
      // A backslash outside a string, which block reading took as escaping the quote after it.
      {Framing::kStream, R"({"p":")" + pad + R"(","k":1\"}"} {"a":1})"},
      {Framing::kStream, R"({"k":1\"}", "p":")" + pad + R"("} {"a":1})"},
      {Framing::kArray, R"([{"p":")" + pad + R"("},{"q":2}\,"r":"}"}])"},
      {Framing::kStream, R"({"p":")" + pad + R"("}\{"a":1})"},
      // Bytes after a document or after the array.
      {Framing::kStream, R"({"p":")" + pad + R"("}x{"a":1})"},
      {Framing::kArray, R"([{"p":")" + pad + R"("}]x)"},
      {Framing::kArray, R"([{"p":")" + pad + R"("}}])"},
      // A document past the size bound, whole in one piece or not, and with
      // a fault past the bound.
      {Framing::kStream, R"({"p":")" + pad + R"("} {"a":1})", 60},
      {Framing::kStream, R"({"p":")" + pad + R"(" \ "} {"a":1})", 40},
      // A member the parser refuses only when it looks at what follows the document.
      {Framing::kStream, R"({"a":"e","d":{"a":}[[[[1]]]]}} {"b":k2}":k2})"},
      {Framing::kStream, R"({"a":"e","d":{"a":[[[[1]]]]}} {"\n005fk,ey":}}{"b":}})"},
  };
  for (const Case& c : cases) {
    ReaderOptions options{.framing = c.framing, .fields = {"p"}, .max_document_bytes = c.max_document_bytes};
    auto verdict = [&](std::size_t chunk) {
      auto r = ReadChunked(c.body, options, chunk);
      return r ? "ok: " + std::to_string(r->size()) + " documents" : r.error().Text();
    };
    const std::string whole = verdict(0);
    EXPECT_NE(whole.rfind("ok", 0), 0u) << c.body << " -> " << whole;
    for (std::size_t chunk = 1; chunk <= c.body.size(); ++chunk) {
      ASSERT_EQ(verdict(chunk), whole) << c.body << " in chunks of " << chunk;
    }
  }
}

TEST(ReaderTest, MemoryIsBoundedByTheLargestDocumentNotTheBody) {
  ReaderOptions options{.framing = Framing::kStream, .fields = {"i"}, .max_document_bytes = 64};
  Reader reader(options);
  std::uint64_t sum = 0;
  auto add = [&](const Document& d) -> Result<void> {
    sum += *d.Find("i")->Uint();
    return Ok();
  };
  // Far more bytes than the limit, fed in pieces that split documents.
  for (int i = 1; i <= 2000; ++i) {
    const std::string event = R"({"i":)" + std::to_string(i) + R"(,"pad":"0123456789"} )";
    ASSERT_TRUE(reader.Feed(event.substr(0, 9), add));
    ASSERT_TRUE(reader.Feed(event.substr(9), add));
  }
  ASSERT_TRUE(reader.Finish());
  EXPECT_EQ(sum, 2000u * 2001u / 2u);
  EXPECT_EQ(reader.documents(), 2000u);

  auto big = reader.Feed(R"({"i":1,"pad":")" + std::string(100, 'x'), add);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().Text().find("larger than 64 bytes"), std::string::npos) << big.error().Text();
  EXPECT_FALSE(reader.Feed("\"}", add)) << "a failed reader stays failed";
}

TEST(ReaderTest, CallbackErrorStopsReading) {
  int calls = 0;
  auto r = ReadAll("[{},{},{}]", {}, [&](const Document&) -> Result<void> {
    if (++calls == 2) return Failure(Errorf("stop here"));
    return Ok();
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "stop here");
  EXPECT_EQ(calls, 2);
}


// Pulled one per call, a body gives what ReadAll hands over: the same
// documents in order (views into the body), then the same end or fault,
// answered again on every later call.
TEST(PullTest, HandsOverWhatReadAllDoesOneDocumentPerCall) {
  struct Case {
    Framing framing;
    std::string body;
  };
  const Case cases[] = {
      {Framing::kArray, R"([{"_key":"a","n":1},{"_key":"b\u0041","x":[1,{"y":2}]} , {"_key":"c"}])"},
      {Framing::kArray, "[]"},
      {Framing::kArray, "  "},
      {Framing::kArray, R"([{"_key":"a"},{"_key":"b"} {"_key":"c"}])"},
      {Framing::kArray, R"([{"_key":"a"},{"_key":"b"},{"_key":)"},
      {Framing::kArray, R"([{"_key":"a"},{"_key":"b\x"},{"_key":"c"}])"},
      {Framing::kArray, R"([{"_key":"a"}]x)"},
      {Framing::kArray, R"([{"_key":"a"},7])"},
      // Members read before and after nested values, and faults inside a
      // later document: the documents before them still come first.
      {Framing::kArray, R"([{"x":{"y":[1,2]},"_key":"a","n":2,"z":[{}]},{"n":1,"_key":"b","q":{"r":{}}},{}])"},
      {Framing::kArray, R"([{"_key":"a"},{"_key" "b"},{"_key":"c"}])"},
      {Framing::kArray, R"([{"_key":"a"},{"n":tru},{"_key":"c"}])"},
      {Framing::kArray, R"([{"_key":"a"},{"\u005fkey":"b","n":-1.5e3}])"},
      {Framing::kArray, R"([{"_key":"a"},])"},
      {Framing::kArray, R"([{"_key":"a"},{"_key":"b"})"},
      {Framing::kArray, R"([{"_key":"a"},{"_key":"b\u0000","n":"\u00e9"}] )"},
      {Framing::kArray, "[{\"_key\":\"a\"},{\"_key\":\"\xff\"}]"},
      {Framing::kStream, R"({"_key":"a","tick":"1"} {"_key":"b"}
{"_key":"c"})"},
      {Framing::kStream, R"({"_key":"a"}x{"_key":"b"})"},
      // A zero byte after the array is text after it, not the end.
      {Framing::kArray, std::string("[{\"_key\":\"a\"}]\0", 15)},
      {Framing::kArray, std::string("[{}]\0\x10{\"_key\":\"b\"}", 18)},
  };
  const ReaderOptions options{.framing = Framing::kArray, .fields = {"_key", "n"}};
  auto describe = [&](const Document& d) {
    std::string out = std::string(d.raw()) + "@" + std::to_string(d.offset());
    for (std::size_t i = 0; i < options.fields.size(); ++i) out += " " + Describe(d.field(i));
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ReaderOptions o = options;
    o.framing = c.framing;
    // From a buffer of exactly the body's size: a read past its end is caught.
    std::unique_ptr<char[]> exact(new char[c.body.size() + 1]);
    std::memcpy(exact.get(), c.body.data(), c.body.size());
    const std::string_view body(exact.get(), c.body.size());
    std::vector<std::string> all;
    auto whole = ReadAll(body, o, [&](const Document& d) -> Result<void> {
      all.push_back(describe(d));
      return Ok();
    });
    const std::string verdict = whole ? "end" : whole.error().Text();

    Pull pull(body, o);
    std::vector<std::string> pulled;
    std::string end;
    for (int i = 0; i < 20 && end.empty(); ++i) {
      auto d = pull.Next();
      if (!d) {
        end = d.error().Text();
      } else if (*d == nullptr) {
        end = "end";
      } else {
        EXPECT_GE((*d)->raw().data(), body.data());  // where it stands
        EXPECT_LE((*d)->raw().data() + (*d)->raw().size(), body.data() + body.size());
        pulled.push_back(describe(**d));
      }
    }
    EXPECT_EQ(pulled, all);
    EXPECT_EQ(end, verdict);
    auto again = pull.Next();
    EXPECT_EQ(again ? (*again == nullptr ? "end" : "a document") : again.error().Text(), verdict);
  }
}

// Passing every document at once answers the count only for an array of
// plain documents (members of texts or null, none named in `absent`), which
// reading them one by one passes cleanly; anything else is left to Next(),
// which then reads the body as it would have.
TEST(PullTest, SkipPlainPassesOnlyPlainDocumentsThatNextWouldPassCleanly) {
  struct Case {
    std::string body;
    std::optional<std::uint64_t> skipped;
    ReaderOptions options = {.framing = Framing::kArray, .fields = {"_key", "error"}};
  };
  const Case cases[] = {
      {" [ {\"_key\" : \"a\" ,\"_id\":\"c/a\"},{\"_key\":null,\"x\":\"\xc3\xa9\"}\n, {}]\r\n", 3},
      {"[]", 0},
      {R"([{"_key":"a"},{"error":false}])", std::nullopt},
      {R"([{"_key":"a"},{"\u0065rror":true}])", std::nullopt},  // the name as decoded counts
      // What is not texts or null is left to Next(), faults or not.
      {R"([{"_key":"a"},{"_key":7}])", std::nullopt},
      {R"([{"_key":"a","x":{"error":1}}])", std::nullopt},
      {R"([{"_key":"a","x":"b\"c"}])", std::nullopt},
      {R"([{"_key":"a","x":"\q"}])", std::nullopt},
      {R"([{"_key":"a","x":nul}])", std::nullopt},
      {R"([{"_key":"a","x":nullnull}])", std::nullopt},
      {R"([{"_key":"a"},7])", std::nullopt},
      {R"([{"_key":"a"},])", std::nullopt},
      {R"([{"_key":"a",}])", std::nullopt},
      {R"([{"_key" "a"}])", std::nullopt},
      {R"([{"_key":"a"} {"_key":"b"}])", std::nullopt},
      {R"([{"_key":"a"}] x)", std::nullopt},
      {R"([{"_key":"a"},{"_key":)", std::nullopt},
      {"[{\"_key\":\"a\x01\"}]", std::nullopt},
      {"\xef\xbb\xbf[{\"_key\":\"a\"}]", std::nullopt},
      {"[{\"_key\":\"\xff\"}]", std::nullopt},
      {"  ", std::nullopt},
      {R"({"_key":"a"})", std::nullopt},
      {R"([{"_key":"abc"}])", std::nullopt, {.framing = Framing::kArray, .fields = {"_key"}, .max_document_bytes = 10}},
      {R"({"_key":"a"} {"_key":"b"})", std::nullopt, {.framing = Framing::kStream, .fields = {"_key"}}},
  };
  auto read = [](Pull& pull) {
    std::vector<std::string> out;
    for (int i = 0; i < 20; ++i) {
      auto d = pull.Next();
      if (!d) return out.push_back(d.error().Text()), out;
      if (*d == nullptr) return out.push_back("end"), out;
      out.push_back(std::string((*d)->raw()));
    }
    return out;
  };
  const std::vector<std::string> absent{"error"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Pull alone(c.body, c.options);
    const std::vector<std::string> expected = read(alone);
    Pull pull(c.body, c.options);
    EXPECT_EQ(pull.SkipPlain(absent), c.skipped);
    if (c.skipped) {
      EXPECT_EQ(expected.size(), *c.skipped + 1);
      EXPECT_EQ(expected.back(), "end");
      EXPECT_EQ(read(pull), std::vector<std::string>{"end"});
    } else {
      EXPECT_EQ(read(pull), expected);
    }
  }
  // Once Next() handed out a document, the rest is read one by one.
  Pull started(R"([{"_key":"a"},{"_key":"b"}])", cases[0].options);
  ASSERT_TRUE(started.Next().has_value());
  EXPECT_EQ(started.SkipPlain(absent), std::nullopt);
  EXPECT_EQ(read(started), (std::vector<std::string>{R"({"_key":"b"})", "end"}));
}

// Where the reader folds case, a member whose name folds to an absent one
// makes a document not plain, as Next() would read it; the first byte of a
// name is looked for in both cases.
TEST(PullTest, SkipPlainFoldsCaseAsTheReaderDoes) {
  const std::vector<std::string> absent{"error", "errorNum"};
  for (const std::string body : {R"([{"_key":"a"},{"_key":"b","ERROR":"x"}])",
                                 R"([{"_key":"a"},{"_key":"b","Errornum":null}])",
                                 R"([ {"_key":"a"}, {"_key":"b", "eRROR":"x"} ])"}) {
    SCOPED_TRACE(body);
    const ReaderOptions exact{.framing = Framing::kArray, .fields = {"_key", "error"}};
    ReaderOptions fold = exact;
    fold.fold_case = true;
    EXPECT_EQ(Pull(body, exact).SkipPlain(absent), std::optional<std::uint64_t>(2));
    EXPECT_EQ(Pull(body, fold).SkipPlain(absent), std::nullopt);
    Pull plain(R"([{"_key":"a","ErrorX":"y"}])", fold);
    EXPECT_EQ(plain.SkipPlain(absent), std::optional<std::uint64_t>(1));
  }
}

// Long answers written compactly, as the server writes them, are recognised
// by their quotes, 64 bytes at a time: a plain answer is counted whatever
// its strings' lengths and where the blocks cut them; one spoiled element
// anywhere, or a body cut short, is never counted.
TEST(PullTest, SkipPlainCountsLongCompactAnswersAndNothingSpoiled) {
  const ReaderOptions options{.framing = Framing::kArray, .fields = {"_key", "error"}};
  const std::vector<std::string> absent{"error", "code"};
  auto element = [](int i, std::string_view spoiler = "") {
    return "{\"_id\":\"c/k" + std::to_string(i) + "\",\"_key\":\"k" + std::to_string(i) + "\"" + std::string(spoiler) +
           ",\"_rev\":\"_r" + std::string(static_cast<std::size_t>(i % 7), 'x') + "\"}";
  };
  auto answer = [&](int n, int at, std::string_view spoiler) {
    std::string body = "[";
    for (int i = 0; i < n; ++i) body += (i ? "," : "") + element(i, i == at ? spoiler : "");
    return body + "]";
  };
  // Each body also read one by one: a counted body reads cleanly, with as
  // many documents.
  auto count = [&](const std::string& body) {
    Pull pull(body, options);
    auto skipped = pull.SkipPlain(absent);
    if (skipped) {
      Pull alone(body, options);
      std::uint64_t read = 0;
      for (auto d = alone.Next(); d.has_value() && *d != nullptr; d = alone.Next()) ++read;
      EXPECT_EQ(read, *skipped) << body;
    }
    return skipped;
  };
  struct Case {
    std::string spoiler;
    bool counted;
  };
  const Case cases[] = {
      {"", true},
      {R"(,"x":null)", true},
      {",\"x\":\"\xc3\xa9\"", true},
      {R"(,"x":"a b")", true},
      {R"(, "x":"a")", true},  // white space: read the general way, same count
      {R"(,"error":false)", false},
      {R"(,"code":"a")", false},
      {R"(,"x":"a\"b")", false},
      {",\"x\":\"a\x01\"", false},
      {R"(,"x":1)", false},
      {R"(,"x":{})", false},
      {R"(,"x":nul)", false},
      {R"(,"x""a")", false},
      {R"(,"x":"a",)", false},
      // A name where a text belongs, and the other way round.
      {R"(,"x","y")", false},
      {R"(,"x":"y":"z")", false},
      {R"(,"x":null:"z")", false},
      {R"(,null:"z")", false},
      // Strings, objects and arrays where no flat document has them.
      {R"(},"x":"y")", false},
      {R"(},"x")", false},
      {R"(},{})", false},
      {R"(,"x":["a"])", false},
      {R"(,"x":nulll)", false},
      {R"(,"x":nu)", false},
      {R"(,"x":"n"n)", false},
      {R"(,"x":null,"y":"z")", true},
      {R"(,"x":"{}[],:null")", true},
  };
  for (const Case& c : cases) {
    for (int at : {0, 1, 13, 39}) {
      SCOPED_TRACE(c.spoiler + " at " + std::to_string(at));
      EXPECT_EQ(count(answer(40, at, c.spoiler)), c.counted ? std::optional<std::uint64_t>(40) : std::nullopt);
    }
  }
  EXPECT_EQ(count("[{},{}]"), 2u);
  // Strings of every length across the blocks' edges.
  for (std::size_t n = 0; n < 140; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(count("[{\"_key\":\"" + std::string(n, 'a') + "\"},{\"_key\":null}]"), 2u);
  }
  // Cut short anywhere, or followed by anything but white space.
  const std::string whole = answer(4, -1, "");
  for (std::size_t cut = 0; cut < whole.size(); ++cut) EXPECT_EQ(count(whole.substr(0, cut)), std::nullopt) << cut;
  EXPECT_EQ(count(whole + "\n"), 4u);
  EXPECT_EQ(count(whole + "]"), std::nullopt);
  EXPECT_EQ(count(whole + "\\"), std::nullopt);
  EXPECT_EQ(count(whole.substr(0, whole.size() - 1) + ",{}]"), 5u);
  EXPECT_EQ(count(whole.substr(0, whole.size() - 1) + "}]"), std::nullopt);
  EXPECT_EQ(count(whole.substr(0, whole.size() - 1) + "]]"), std::nullopt);
  EXPECT_EQ(count("[" + whole + "]"), std::nullopt);
  EXPECT_EQ(count("[]"), 0u);
  EXPECT_EQ(count("[[]]"), std::nullopt);
  EXPECT_EQ(count("[{]"), std::nullopt);
  EXPECT_EQ(count("[}]"), std::nullopt);
}

// An array of plain documents, judged byte by byte: the count of its
// documents, or nullopt.
std::optional<std::uint64_t> PlainByHand(std::string_view s, const std::vector<std::string>& absent) {
  std::size_t i = 0;
  auto space = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  };
  auto take = [&](char c) {
    space();
    if (i >= s.size() || s[i] != c) return false;
    ++i;
    return true;
  };
  auto text = [&](std::string_view* out) {
    if (!take('"')) return false;
    const std::size_t start = i;
    for (; i < s.size() && s[i] != '"'; ++i) {
      if (s[i] == '\\' || static_cast<unsigned char>(s[i]) < 0x20) return false;
    }
    if (i == s.size()) return false;
    *out = s.substr(start, i++ - start);
    return true;
  };
  std::uint64_t n = 0;
  if (!take('[')) return std::nullopt;
  if (!take(']')) {
    do {
      if (!take('{')) return std::nullopt;
      if (!take('}')) {
        do {
          std::string_view name, value;
          if (!text(&name) || std::find(absent.begin(), absent.end(), name) != absent.end() || !take(':')) {
            return std::nullopt;
          }
          space();
          if (s.substr(i, 4) == "null") {
            i += 4;
          } else if (!text(&value)) {
            return std::nullopt;
          }
        } while (take(','));
        if (!take('}')) return std::nullopt;
      }
      ++n;
    } while (take(','));
    if (!take(']')) return std::nullopt;
  }
  space();
  if (i != s.size()) return std::nullopt;
  return n;
}

// Answers, plain and spoiled at random byte by byte (white space too), long
// enough to cross many blocks: passing them at once agrees with judging them
// byte by byte, for names looked for by few first bytes, by many, and the
// empty name.
TEST(PullTest, SkipPlainAgreesWithJudgingByteByByte) {
  std::mt19937 rng(39);
  const std::vector<std::string> names{"_id", "_key", "_rev", "error", "code", "e", "c", "", "x", "errorNum",
                                       std::string(70, 'e')};
  const std::string value_bytes = "abn{}[],:ul \xc3\xa9";
  const std::string spoilers = "{}[],:\"nul\\ \x01" "a";
  const std::vector<std::vector<std::string>> absents{
      {"error", "code"}, {"error", "code", "x", "_id", "a", "b"}, {""}, {std::string(70, 'e')}, {}};
  const ReaderOptions options{.framing = Framing::kArray, .fields = {"_key"}};
  int counted = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string body = "[";
    const int docs = static_cast<int>(rng() % 12);
    for (int d = 0; d < docs; ++d) {
      body += d ? ",{" : "{";
      const int members = static_cast<int>(rng() % 4);
      for (int m = 0; m < members; ++m) {
        body += (m ? ",\"" : "\"") + names[rng() % names.size()] + "\":";
        if (rng() % 5 == 0) {
          body += "null";
          continue;
        }
        body += '"';
        for (std::size_t len = rng() % 90; len > 0; --len) {
          const char c = value_bytes[rng() % value_bytes.size()];
          body += c == '\xc3' ? "\xc3\xa9" : c == '\xa9' ? "" : std::string(1, c);
        }
        body += '"';
      }
      body += '}';
    }
    body += ']';
    // Most bodies spoiled once or twice: a byte dropped, doubled or put in.
    for (int k = static_cast<int>(rng() % 3); k > 0 && !body.empty(); --k) {
      const std::size_t at = rng() % body.size();
      switch (rng() % 3) {
        case 0: body.erase(at, 1); break;
        case 1: body.insert(at, 1, body[at]); break;
        default: body.insert(at, 1, spoilers[rng() % spoilers.size()]); break;
      }
    }
    const auto& absent = absents[static_cast<std::size_t>(round) % absents.size()];
    // Only valid UTF-8 reaches the scan; a dropped byte may cut a character.
    const std::optional<std::uint64_t> want =
        simdjson::validate_utf8(body.data(), body.size()) ? PlainByHand(body, absent) : std::nullopt;
    Pull pull(body, options);
    ASSERT_EQ(pull.SkipPlain(absent), want) << body;
    counted += want.has_value();
  }
  EXPECT_GT(counted, 500);  // the plain ones are not rare
}

// A batch answer read in one pass, in place and (without room past the
// body) from a padded copy: the same documents, views into the body.
TEST(ReadEnvelopeTest, HandsOverTheListsDocumentsThenTheEnvelope) {
  const ReaderOptions envelope{.fields = {"id", "result", "hasMore"}};
  const std::string text =
      R"( {"hasMore":true, "extra":{"result":[1]},"result" : [ {"_key":"a","x":[{"_key":"no"}]} ,)"
      R"({"x":1,"_k\u0065y":"b\u00e9","_rev":"r"},{}] ,"id":"c1","result":[{"_key":"second list"}]} )";
  for (std::size_t room : {std::size_t{0}, kReadPadding}) {
    SCOPED_TRACE(room);
    std::string body = text;
    body.reserve(text.size() + room);
    const char* begin = body.data();
    std::vector<std::string> seen;
    std::string list, id;
    bool more = false;
    auto r = ReadEnvelope(
        body, body.size() + room, envelope, 1, {"_key", "_rev"},
        [&](const Document& d) -> Result<void> {
          EXPECT_EQ(body.substr(d.offset(), d.raw().size()), d.raw());
          EXPECT_EQ(d.raw().data(), begin + d.offset());
          seen.push_back(std::string(d.raw()) + " key=" + (d.field(0) ? std::string(d.field(0)->text) : "-") +
                         " rev=" + (d.field(1) ? std::string(d.field(1)->raw) : "-"));
          return Ok();
        },
        [&](const Document& d) -> Result<void> {
          EXPECT_TRUE(id.empty()) << "the envelope comes once";
          list = std::string(d.field(1)->raw);
          EXPECT_GE(d.field(1)->raw.data(), begin);
          EXPECT_LE(d.field(1)->raw.data() + d.field(1)->raw.size(), begin + body.size());
          id = std::string(d.field(0)->text);
          more = d.field(2)->raw == "true";
          return Ok();
        });
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(seen, (std::vector<std::string>{R"({"_key":"a","x":[{"_key":"no"}]} key=a rev=-)",
                                              R"({"x":1,"_k\u0065y":"b\u00e9","_rev":"r"} key=bé rev="r")",
                                              "{} key=- rev=-"}));
    EXPECT_EQ(list, R"([ {"_key":"a","x":[{"_key":"no"}]} ,{"x":1,"_k\u0065y":"b\u00e9","_rev":"r"},{}])");
    EXPECT_EQ(id, "c1");
    EXPECT_TRUE(more);
  }
  // An empty list, and none at all.
  for (const std::string body : {R"({"result":[ ],"id":"e"})", R"({"id":"e"})"}) {
    int documents = 0;
    std::string list = "unset";
    ASSERT_TRUE(ReadEnvelope(
                    body, body.size(), envelope, 1, {"_key"},
                    [&](const Document&) -> Result<void> {
                      ++documents;
                      return Ok();
                    },
                    [&](const Document& d) -> Result<void> {
                      list = d.field(1) ? std::string(d.field(1)->raw) : "absent";
                      return Ok();
                    })
                    .has_value())
        << body;
    EXPECT_EQ(documents, 0);
    EXPECT_EQ(list, body.size() > 12 ? "[ ]" : "absent");
  }
}

// With fold_case the list is read once: from the member named exactly
// when there is one (wherever it stands), else from the first that folds.
TEST(ReadEnvelopeTest, FoldCaseReadsTheListOnceExactFirst) {
  struct Case {
    std::string body;
    std::string documents;  // each document's "a", then the envelope's "id"
  };
  const Case cases[] = {
      {R"({"EVENTS":[{"A":"1"},{"a":"2"}],"ID":"x"})", "1 2 x"},
      {R"({"Events":[{"A":"1"}],"events":[{"a":"2"}],"id":"y","Id":"z"})", "2 y"},
      {R"({"events":[{"a":"2"}],"EVENTS":[{"a":"1"}]})", "2 -"},
      {R"({"eventS":[{"a":"3"}],"EVENTS":[{"a":"1"}]})", "3 -"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::string seen;
    auto r = ReadEnvelope(
        c.body, c.body.size(), {.fields = {"events", "id"}, .fold_case = true}, 0, {"a"},
        [&](const Document& d) -> Result<void> {
          seen += (d.field(0) ? std::string(d.field(0)->text) : "-") + " ";
          return Ok();
        },
        [&](const Document& d) -> Result<void> {
          seen += d.field(1) ? std::string(d.field(1)->text) : "-";
          return Ok();
        });
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(seen, c.documents);
  }
}

// The documents of a list read inside its envelope are the ones the list
// gives read on its own: same bytes, places and members, whatever lies
// past the members asked for, and whether or not a document starts with
// them as plain texts in order (read at once) or nearly so (walked).
TEST(ReadEnvelopeTest, FindsTheSameDocumentsAsReadingTheListAlone) {
  std::vector<std::string> docs = RandomDocuments(7, 300);
  for (const char* doc : {
           R"({"_key":"a","_id":"c/a","_rev":"r","x":[1,{"_key":"no"}]})",
           R"({"_key":"a","_id":"c/a","_rev":"r"})",
           R"({"_key":"a","_id":"c/a","_rev":"r","_key":"second"})",
           R"({"_key":"","_id":"","_rev":""})",
           R"({"_key":"a","_id":"c/a" ,"_rev":"r"})",
           R"({ "_key":"a","_id":"c/a","_rev":"r"})",
           R"({"_key":"a","_id":"c/\u0061","_rev":"r"})",
           R"({"_key":"a","_id":"c/a","_rev":1})",
           R"({"_key":"a","_id":"c/a","_rev":null})",
           R"({"_key":"a","_rev":"r","_id":"c/a"})",
           R"({"_key":"a","_id":"c/a","_re":"r","_rev":"s"})",
           R"({"_key":"a","_id":"c/a"})",
           R"({"_key":"a","_id":"c/a","_rev":"rÃ©"})",
       }) {
    docs.insert(docs.begin() + static_cast<std::ptrdiff_t>(docs.size() / 2), doc);
  }
  std::string list = "[";
  for (std::size_t i = 0; i < docs.size(); ++i) list += (i ? ",\n" : "") + docs[i];
  list += "]";
  const std::string prefix = R"({"id":"c1","result":)";
  const std::string body = prefix + list + R"(,"hasMore":false})";
  for (const std::vector<std::string>& fields :
       {std::vector<std::string>{"_key"}, std::vector<std::string>{"_key", "_id", "_rev"}}) {
    SCOPED_TRACE(fields.size());
    const ReaderOptions options{.framing = Framing::kArray, .fields = fields};
    auto alone = ReadChunked(list, options, 0);
    ASSERT_TRUE(alone.has_value()) << alone.error().Text();
    std::vector<Seen> seen;
    auto r = ReadEnvelope(
        body, body.size(), {.fields = {"id", "result"}}, 1, fields,
        [&](const Document& d) -> Result<void> {
          Seen one{std::string(d.raw()), d.offset() - prefix.size(), {}};
          for (std::size_t i = 0; i < fields.size(); ++i) one.fields.push_back(Describe(d.field(i)));
          seen.push_back(std::move(one));
          return Ok();
        },
        [](const Document&) -> Result<void> { return Ok(); });
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    ASSERT_EQ(seen.size(), alone->size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].raw, (*alone)[i].raw) << i;
      EXPECT_EQ(seen[i].offset, (*alone)[i].offset) << i;
      EXPECT_EQ(seen[i].fields, (*alone)[i].fields) << i << " " << seen[i].raw;
    }
  }
}

// A list's documents asked for no members are stepped over with their
// members checked as when a member is asked for that none has (the walk
// over every member): the same verdict, the same error, the same documents.
TEST(ReadEnvelopeTest, DocumentsAskedForNoMembersAreCheckedAsWhenWalked) {
  const std::string long_text(300, 'x');
  for (const std::string& doc : std::initializer_list<std::string>{
           R"({})",
           R"({ })",
           R"({"a":1})",
           R"({ "a" : "b" , "c" : [1,{"d":2}] , "e" : {"f":[]} })",
           "{\n\"a\":\t\"b\"\r\n}",
           R"({"a":"b\"c","d":"\\","e":"\\\"","f":"\\\\"})",
           R"({"a":"\u00e9\n","b":true,"c":false,"d":null,"e":-0.5e+3})",
           "{\"a\":\"" + long_text + "\",\"b\":\"" + long_text + "\\\"\"}",
           R"({"\u0061":1})",
           R"({"x":[1],"\u0061":1,"y":{}})",
           R"({"a\"b":1})",
           R"({"a":"b","a":"c"})",
           R"({"\q":1})",
           R"({"x":[1],"\u00zz":1})",
           R"({"a" 1})",
           R"({"a":1,})",
           R"({"a":1 "b":2})",
           R"({,"a":1})",
           R"({"a"})",
           R"({"a":})",
           R"({"a"::1})",
           R"({1:2})",
           R"({"a":tru})",
           R"({"a":nul})",
           R"({"a":01})",
           R"({"a":-})",
           R"({"a":1.})",
           R"({"a":1e})",
           R"({"a":+1})",
           R"({"a":"b"c})",
           R"({"a":[1]2})",
           R"({"a":{}"b":1})",
       }) {
    SCOPED_TRACE(doc);
    const std::string body = R"({"id":"c1","result":[{"z":0},)" + doc + R"(,{"z":1}]})";
    auto read = [&](const std::vector<std::string>& fields) {
      std::vector<std::pair<std::string, std::uint64_t>> seen;
      auto r = ReadEnvelope(
          body, body.size(), {.fields = {"id", "result"}, .fold_case = true}, 1, fields,
          [&](const Document& d) -> Result<void> {
            seen.emplace_back(std::string(d.raw()), d.offset());
            return Ok();
          },
          [](const Document&) -> Result<void> { return Ok(); });
      return std::make_pair(r ? std::string("accepted") : r.error().Text(), seen);
    };
    EXPECT_EQ(read({}), read({"none-has-this"}));
  }
}

TEST(ReadEnvelopeTest, RefusesWhatIsNoSingleObjectWithAListOfObjects) {
  const ReaderOptions envelope{.fields = {"id", "result"}};
  for (const std::string& body : std::initializer_list<std::string>{
           R"({"result":null})",
           R"({"result":{"_key":"a"}})",
           R"({"result":[{"_key":"a"},2]})",
           R"({"result":[{"_key":"a"},{"_key":}]})",
           R"({"result":[{"_key":"a"}]} {"id":"x"})",
           R"({"result":[{"_key":"a"}]}})",
           R"({"result":[{"_key":"a"}])",
           R"([{"result":[]}])",
           R"({"id":"c\q","result":[]})",
           // Past a document's members asked for, its text is still followed.
           "{\"result\":[{\"_key\":\"a\",\"x\":[\"\x01\"]}]}",
           R"({"result":[{"_key":"a","x":[}]}]})",
           R"({"result":[{"_key":"a","x":"]}]})",
           // Anywhere in the body.
           "{\"result\":[{\"_key\":\"a\"}],\"z\":\"\xff\"}",
           R"({"result":[{"_key":"a"}],"z":[1,}])",
           R"({"result":[{"_key":"a"}],"z":1,})",
           // A zero byte after the object is text after it, not the end.
           std::string("{}\0]", 4),
           std::string("{\"result\":[]}\0", 14),
       }) {
    int envelopes = 0;
    auto r = ReadEnvelope(
        body, body.size(), envelope, 1, {"_key"}, [](const Document&) -> Result<void> { return Ok(); },
        [&](const Document&) -> Result<void> {
          ++envelopes;
          return Ok();
        });
    EXPECT_FALSE(r.has_value()) << body;
    EXPECT_EQ(envelopes, 0) << body;
  }
  // A callback's error is the answer.
  auto stopped = ReadEnvelope(
      R"({"result":[{},{}]})", 18, envelope, 1, {},
      [](const Document&) -> Result<void> { return Failure(New("stop here")); },
      [](const Document&) -> Result<void> { return Ok(); });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().Text(), "stop here");
}

}  // namespace
}  // namespace vivodareze::jsonscan
