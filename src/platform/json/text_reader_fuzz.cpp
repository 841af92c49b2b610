// Fuzz target for the reader that decodes straight from checked text (the
// walker under json::Read and the first-generation client's answers). With
// clang it is a libFuzzer target; otherwise VZ_FUZZ_PLAIN_DRIVER adds a main
// that replays the files named on the command line, or, given none, mutates
// built-in seeds for a fixed number of rounds. Checks: json::Read's verdict
// is the parser's; on text the parser accepts, the walker reads the kinds,
// exact texts, decoded strings and keys of the parser's tree, finds the last
// member of each key as the tree does, and Read fills maps and lists as the
// tree says (bounded or not), lists of lists of texts alike in both their
// forms; on any text, a walk never leaves the text and always ends.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/json/binding.h"
#include "platform/json/text_reader.h"
#include "platform/json/value.h"

#ifdef VZ_FUZZ_PLAIN_DRIVER
#include "fuzz/plain_driver.h"
#endif

namespace {

using vivodareze::json::Kind;
using vivodareze::json::Member;
using vivodareze::json::TextReader;
using vivodareze::json::Value;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
  }
}

// The walker beside the parser's tree of the same value.
void Same(TextReader& r, const Value& v) {
  Check(r.Peek() == v.kind(), "the same kind");
  TextReader whole = r;
  Check(whole.Skip() == v.raw(), "the same exact text");
  switch (v.kind()) {
    case Kind::kArray:
      r.Enter();
      for (const Value& item : v.items()) {
        Check(r.NextItem(), "an item where the tree has one");
        Same(r, item);
      }
      Check(!r.NextItem(), "the array ends where the tree's does");
      break;
    case Kind::kObject: {
      r.Enter();
      std::string_view key;
      for (const Member& m : v.members()) {
        Check(r.NextMember(key), "a member where the tree has one");
        Check(vivodareze::json::Decoded(key) == m.key, "the same key");
        Same(r, m.value);
      }
      Check(!r.NextMember(key), "the object ends where the tree's does");
      // The last member of each key, as the tree finds it.
      for (const Member& m : v.members()) {
        const auto found = vivodareze::json::FindMember(v.raw(), m.key);
        Check(found.has_value() && *found == v.Find(m.key)->raw(), "FindMember finds the tree's last member");
      }
      break;
    }
    case Kind::kString: {
      const std::string_view raw = r.RawString();
      Check(vivodareze::json::Decoded(raw) == v.string(), "the same decoded string");
      Check(vivodareze::json::DecodesToItself(raw) == (raw == v.string()), "DecodesToItself tells the truth");
      break;
    }
    default:
      (void)r.Skip();
      break;
  }
}

// A walk that believes whatever it meets, on any text: it must stay inside
// the text and end.
void Wander(std::string_view input) {
  TextReader r(input);
  std::size_t last = 0;
  std::string_view key;
  for (std::size_t step = 0; step < 4 * input.size() + 16 && !r.AtEnd(); ++step) {
    switch (r.Peek()) {
      case Kind::kArray:
        r.Enter();
        (void)r.NextItem();
        break;
      case Kind::kObject:
        r.Enter();
        (void)r.NextMember(key);
        break;
      case Kind::kString:
        (void)vivodareze::json::Decoded(r.RawString());
        break;
      default:
        (void)r.Skip();
        if (r.pos() == last) (void)r.NextItem();
        break;
    }
    Check(r.pos() <= input.size(), "the walk stays inside the text");
    last = r.pos();
  }
}

// What Read makes of the value agrees with the tree.
void Reads(std::string_view input, const Value& v) {
  for (const std::size_t bound : {std::size_t{0}, std::size_t{3}}) {
    const vivodareze::json::ReadOptions options{.memory_per_byte = bound};
    std::map<std::string, vivodareze::record::RawJSON> members;
    const auto as_map = vivodareze::json::Read(input, members, options);
    Check(as_map.has_value() == (v.kind() == Kind::kObject || v.kind() == Kind::kNull), "Read takes objects as maps");
    if (v.kind() == Kind::kObject) {
      for (const Member& m : v.members()) {
        const Value* last = v.Find(m.key);
        auto it = members.find(m.key);
        Check(it != members.end(), "every key in the map");
        Check(it->second.text == (last->is_null() ? std::string() : std::string(last->raw())), "the last member's text");
      }
    }
    std::vector<std::string> strings;
    const auto as_list = vivodareze::json::Read(input, strings, options);
    bool all_strings = v.kind() == Kind::kArray;
    for (const Value& item : v.items()) all_strings = all_strings && (item.kind() == Kind::kString || item.is_null());
    Check(as_list.has_value() == (all_strings || v.kind() == Kind::kNull), "Read takes arrays of strings as lists");
    if (all_strings) {
      Check(strings.size() == v.items().size(), "one string per item");
      for (std::size_t i = 0; i < strings.size(); ++i) Check(strings[i] == v.items()[i].string(), "the same strings");
    }
    vivodareze::record::RawJSONList texts;
    const auto as_texts = vivodareze::json::Read(input, texts, options);
    const bool list_or_null = v.kind() == Kind::kArray || v.kind() == Kind::kNull;
    Check(bound == 0 ? as_texts.has_value() == list_or_null : !as_texts || list_or_null,
          "Read takes any array as a list of texts, within its memory bound");
    if (as_texts && v.kind() == Kind::kArray) {
      Check(texts.size() == v.items().size(), "one text per item");
      for (std::size_t i = 0; i < texts.size(); ++i) Check(texts[i] == v.items()[i].raw(), "each item's exact text");
    }
    // Lists of texts kept in one vector are read as a vector of vectors of
    // strings is: the same verdict and error text unbounded (the two count
    // memory apart), the same values whenever both are read.
    std::vector<std::vector<std::string>> lists = {{"left", "over"}};
    vivodareze::record::TextLists flat = {{"left", "over"}};
    const auto as_lists = vivodareze::json::Read(input, lists, options);
    const auto as_flat = vivodareze::json::Read(input, flat, options);
    if (bound == 0) {
      Check(as_lists.has_value() == as_flat.has_value(), "TextLists take what a vector of lists takes");
      if (!as_lists) Check(as_lists.error().Text() == as_flat.error().Text(), "TextLists fail as a vector of lists");
    }
    if (as_lists && as_flat) Check(flat == vivodareze::record::TextLists(lists), "TextLists hold the same texts");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exactly sized copy, so that a read one byte too far is caught.
  std::unique_ptr<char[]> copy(new char[size == 0 ? 1 : size]);
  if (size > 0) std::memcpy(copy.get(), data, size);
  const std::string_view input(copy.get(), size);
  const auto v = vivodareze::json::Parse(input);
  vivodareze::record::RawJSON raw;
  const auto read = vivodareze::json::Read(input, raw);
  Check(read.has_value() == v.has_value(), "Read's verdict is the parser's");
  if (!v) {
    Check(read.error().Text() == "cannot read JSON: " + v.error().Text() || read.error().Text() == v.error().Text(),
          "Read fails as the parser does");
    Wander(input);
    return 0;
  }
  TextReader r(input);
  Same(r, *v);
  Check(r.AtEnd(), "nothing but white space after the value");
  Reads(input, *v);
  return 0;
}

#ifdef VZ_FUZZ_PLAIN_DRIVER
int main(int argc, char** argv) {
  const std::vector<std::string> seeds = {
      R"({"_key":"d1","n":-1.5e3,"text":"aaaaaaaaaaaaaaaa","t":true,"f":false,"z":null,"_key":"d2"})",
      R"([ {"a" : [1, 2.0, {"b": "x\"y\\z\u00e9\ud83d\ude00"}]} , [] , {} , "<&>" ])",
      "\"\xE2\x80\xA8 caf\xc3\xa9 \xff \\n\\t\\/ \\ud83d\\u0041\"",
      R"({"a\\":"\\\\\"","b":[[[["]"]]]],"c":"}","A":null})",
      R"([["k1","_r1"],["k\"2", "_r2"],[],null,["a",null],["\u00e9"]])",
  };
  return vivodareze::fuzz::PlainMain(argc, argv, seeds, vivodareze::fuzz::EditBytes("{}[],:\"\\ u0123456789.eE+-tfn\xc3\xa9\xff"));
}
#endif
