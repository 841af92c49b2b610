// The codecs side by side on four document sets: ten-field documents, a
// 10,000-record mixed array, a number-heavy array and a string-heavy array
// (records of the mixed and string-heavy sets carry "_key" and "_rev" as the
// database's documents do; the number-heavy records are bare).
// For each set the same run measures
//   build+dump     TrenBin Builder and Dumper vs nlohmann/json building and
//                  dumping the same values (from one list of tokens),
//   JSON parse     JSON -> TrenBin vs nlohmann/json parse,
//   json::Parse    the control-plane parser vs simdjson (DOM) parse, and the
//                  memory its value takes per input byte,
//   jsonscan       the data-path reader over the set as one array of
//                  documents (whole, and fed in 16 KiB chunks) vs simdjson
//                  (DOM) parse of the same bytes,
// and prints the ratios at the end (CPU time, same bytes).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <cstdio>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "bench/ratio_reporter.h"
#include "bench/rounds.h"
#include "platform/json/value.h"
#include "platform/jsonscan/reader.h"
#include "trenbin/builder.h"
#include "trenbin/dumper.h"
#include "trenbin/parser.h"

namespace vivodareze::trenbin {
namespace {

// ---- the sets ----

std::string TenFieldDoc(int i) {
  nlohmann::json d = {{"_key", "doc" + std::to_string(i)},
                      {"_rev", "_h" + std::to_string(i * 7919)},
                      {"name", "Customer number " + std::to_string(i)},
                      {"city", i % 2 ? "Lisbon" : "Oslo"},
                      {"note", "A note of moderate length about document " + std::to_string(i) +
                                   " that keeps the record a few hundred bytes long, as real ones are."},
                      {"count", i * 1000003LL},
                      {"score", i * 0.25 + 0.1},
                      {"active", i % 3 == 0},
                      {"tags", {i, i + 1, i * 2, -i, 42}},
                      {"ref", "orders/" + std::to_string(i * 31)}};
  return d.dump();
}

std::string MixedRecord(int i) {
  nlohmann::json d = {{"_key", std::to_string(100000 + i)},
                      {"_rev", "_r" + std::to_string(i * 31)},
                      {"id", i},
                      {"ok", i % 2 == 0},
                      {"none", nullptr},
                      {"ratio", i / 7.0},
                      {"label", "item-" + std::to_string(i)},
                      {"nested", {{"a", i % 13}, {"b", {"x", "y", i % 5}}, {"c", {{"deep", i * 3}}}}}};
  return d.dump();
}

std::string NumberRecord(int i) {
  // Small integers and short decimals, as metrics and counters are.
  nlohmann::json d = nlohmann::json::array();
  for (int k = 0; k < 10; ++k) {
    if (k % 3 == 0) {
      d.push_back((i * 7 + k) % 100 + 0.5);
    } else {
      d.push_back((i * 31 + k) % 1000);
    }
  }
  return nlohmann::json{{"v", d}}.dump();
}

std::string StringRecord(int i) {
  nlohmann::json d = {{"_key", "s" + std::to_string(i)},
                      {"_rev", "_s" + std::to_string(i * 7)},
                      {"title", "Title \"quoted\" number " + std::to_string(i) + " \xc3\xa9t\xc3\xa9 / path\\name"},
                      {"body", std::string(120 + i % 60, static_cast<char>('a' + i % 26)) + "\n\ttabbed \xe2\x82\xac"},
                      {"tags", {"alpha", "beta", "gamma-" + std::to_string(i % 17)}}};
  return d.dump();
}

struct Set {
  const char* name;
  std::vector<std::string> docs;  // each document's JSON text
  std::string body;                // the documents as one JSON array
};

std::vector<Set> MakeSets() {
  std::vector<Set> sets = {{"ten-field", {}, {}}, {"mixed", {}, {}}, {"numbers", {}, {}}, {"strings", {}, {}}};
  for (int i = 0; i < 1000; ++i) sets[0].docs.push_back(TenFieldDoc(i));
  for (int i = 0; i < 10000; ++i) sets[1].docs.push_back(MixedRecord(i));
  for (int i = 0; i < 10000; ++i) sets[2].docs.push_back(NumberRecord(i));
  for (int i = 0; i < 10000; ++i) sets[3].docs.push_back(StringRecord(i));
  for (auto& s : sets) {
    s.body = "[";
    for (std::size_t i = 0; i < s.docs.size(); ++i) {
      if (i) s.body += ',';
      s.body += s.docs[i];
    }
    s.body += ']';
  }
  return sets;
}

const std::vector<Set>& Sets() {
  static const std::vector<Set> sets = MakeSets();
  return sets;
}

// ---- tokens: the values both builders get ----

// Compact, with the texts of a set in one arena in token order, so that
// reading the tokens costs both builders little (and the same).
struct Token {
  enum Kind : std::uint8_t { kOpenObject, kOpenArray, kClose, kKey, kString, kInt, kUInt, kDouble, kBool, kNull } kind;
  bool b = false;
  std::string_view text;
  std::uint64_t n = 0;  // kInt (two's complement) and kUInt
  double d = 0;
};

struct Tokens {
  std::string arena;
  std::vector<std::vector<Token>> docs;  // one token list per document
};

void Tokenize(const nlohmann::json& j, std::string& arena, std::vector<Token>& out) {
  auto text = [&](const std::string& t) {
    // The arena was reserved for every text of the set: views stay valid.
    arena += t;
    return std::string_view(arena).substr(arena.size() - t.size());
  };
  switch (j.type()) {
    case nlohmann::json::value_t::object:
      out.push_back({Token::kOpenObject});
      for (auto it = j.begin(); it != j.end(); ++it) {
        out.push_back({Token::kKey, false, text(it.key())});
        Tokenize(it.value(), arena, out);
      }
      out.push_back({Token::kClose});
      break;
    case nlohmann::json::value_t::array:
      out.push_back({Token::kOpenArray});
      for (const auto& item : j) Tokenize(item, arena, out);
      out.push_back({Token::kClose});
      break;
    case nlohmann::json::value_t::string:
      out.push_back({Token::kString, false, text(j.get<std::string>())});
      break;
    case nlohmann::json::value_t::number_integer:
      out.push_back({Token::kInt, false, {}, static_cast<std::uint64_t>(j.get<std::int64_t>())});
      break;
    case nlohmann::json::value_t::number_unsigned: out.push_back({Token::kUInt, false, {}, j.get<std::uint64_t>()}); break;
    case nlohmann::json::value_t::number_float: out.push_back({Token::kDouble, false, {}, 0, j.get<double>()}); break;
    case nlohmann::json::value_t::boolean: out.push_back({Token::kBool, j.get<bool>()}); break;
    default: out.push_back({Token::kNull}); break;
  }
}

// The token lists of a set, made once.
const Tokens& TokensOf(const Set& set) {
  static std::map<const Set*, Tokens> cache;
  auto [it, fresh] = cache.try_emplace(&set);
  if (fresh) {
    it->second.arena.reserve(set.body.size());
    for (const auto& doc : set.docs) {
      it->second.docs.emplace_back();
      Tokenize(nlohmann::json::parse(doc), it->second.arena, it->second.docs.back());
    }
  }
  return it->second;
}

void BuildTrenBin(Builder& b, const std::vector<Token>& tokens) {
  for (const Token& t : tokens) {
    switch (t.kind) {
      case Token::kOpenObject: (void)b.OpenObject(); break;
      case Token::kOpenArray: (void)b.OpenArray(); break;
      case Token::kClose: (void)b.Close(); break;
      case Token::kKey: (void)b.AddKey(t.text); break;
      case Token::kString: (void)b.AddString(t.text); break;
      case Token::kInt: (void)b.AddInt(static_cast<std::int64_t>(t.n)); break;
      case Token::kUInt: (void)b.AddUInt(t.n); break;
      case Token::kDouble: (void)b.AddDouble(t.d); break;
      case Token::kBool: (void)b.AddBool(t.b); break;
      case Token::kNull: (void)b.AddNull(); break;
    }
  }
}

nlohmann::json BuildNlohmann(const std::vector<Token>& tokens) {
  nlohmann::json root;
  std::vector<nlohmann::json*> stack;
  std::string key;
  auto place = [&](nlohmann::json v) -> nlohmann::json* {
    if (stack.empty()) {
      root = std::move(v);
      return &root;
    }
    nlohmann::json& top = *stack.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    return &(top[key] = std::move(v));
  };
  for (const Token& t : tokens) {
    switch (t.kind) {
      case Token::kOpenObject: stack.push_back(place(nlohmann::json::object())); break;
      case Token::kOpenArray: stack.push_back(place(nlohmann::json::array())); break;
      case Token::kClose: stack.pop_back(); break;
      case Token::kKey: key = t.text; break;
      case Token::kString: place(t.text); break;
      case Token::kInt: place(static_cast<std::int64_t>(t.n)); break;
      case Token::kUInt: place(t.n); break;
      case Token::kDouble: place(t.d); break;
      case Token::kBool: place(t.b); break;
      case Token::kNull: place(nullptr); break;
    }
  }
  return root;
}

std::int64_t BodyBytes(const Set& s) { return static_cast<std::int64_t>(s.body.size()); }

// ---- the benchmarks; state.range(0) is the set ----

void BM_BuildDump_TrenBin(benchmark::State& state) {
  const Set& set = Sets()[state.range(0)];
  const auto& tokens = TokensOf(set).docs;
  Builder b;
  std::string out;
  // Both sides write the same values, or the figure compares unlike work
  // (the texts differ only where nlohmann/json writes a whole double as
  // "1.0" and TrenBin as "1").
  for (const auto& t : tokens) {
    b.Clear();
    BuildTrenBin(b, t);
    out.clear();
    StringWriter w(&out);
    Dumper dumper(w);
    if (!dumper.Append(*b.Slice()) || nlohmann::json::parse(out) != BuildNlohmann(t)) {
      state.SkipWithError("TrenBin and nlohmann/json write different text");
      return;
    }
  }
  for (auto _ : state) {
    for (const auto& t : tokens) {
      b.Clear();
      BuildTrenBin(b, t);
      out.clear();
      StringWriter w(&out);
      Dumper dumper(w);
      (void)dumper.Append(*b.Slice());
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * BodyBytes(set));
}

void BM_BuildDump_Nlohmann(benchmark::State& state) {
  const Set& set = Sets()[state.range(0)];
  const auto& tokens = TokensOf(set).docs;
  for (auto _ : state) {
    for (const auto& t : tokens) {
      std::string out = BuildNlohmann(t).dump();
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * BodyBytes(set));
}

void BM_Dump_TrenBin(benchmark::State& state) {
  const Set& set = Sets()[state.range(0)];
  std::vector<std::vector<std::uint8_t>> encoded;
  for (const auto& t : TokensOf(set).docs) {
    Builder b;
    BuildTrenBin(b, t);
    encoded.push_back(*b.Release());
  }
  std::string out;
  for (auto _ : state) {
    for (const auto& e : encoded) {
      out.clear();
      StringWriter w(&out);
      Dumper dumper(w);
      (void)dumper.Append(Slice(e.data(), e.size()));
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * BodyBytes(set));
}

void BM_Dump_Nlohmann(benchmark::State& state) {
  const Set& set = Sets()[state.range(0)];
  std::vector<nlohmann::json> values;
  for (const auto& d : set.docs) values.push_back(nlohmann::json::parse(d));
  for (auto _ : state) {
    for (const auto& v : values) {
      std::string out = v.dump();
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * BodyBytes(set));
}

void BM_Parse_TrenBin(benchmark::State& state) {
  const Set& set = Sets()[state.range(0)];
  Builder b;
  // Every document is read whole: its value dumps back to the same values.
  for (const auto& t : set.docs) {
    b.Clear();
    Parser p(t, b);
    auto json = p.Parse() ? b.Slice()->JSONString() : Result<std::string>(Failure(New("parse failed")));
    if (!json || nlohmann::json::parse(*json) != nlohmann::json::parse(t)) {
      state.SkipWithError("JSON -> TrenBin does not read the documents back to their text");
      return;
    }
  }
  for (auto _ : state) {
    for (const auto& t : set.docs) {
      b.Clear();
      Parser p(t, b);
      (void)p.Parse();
      benchmark::DoNotOptimize(b.Bytes()->data());
    }
  }
  state.SetBytesProcessed(state.iterations() * BodyBytes(set));
}

void BM_Parse_Nlohmann(benchmark::State& state) {
  const Set& set = Sets()[state.range(0)];
  for (auto _ : state) {
    for (const auto& t : set.docs) {
      auto v = nlohmann::json::parse(t);
      benchmark::DoNotOptimize(&v);
    }
  }
  state.SetBytesProcessed(state.iterations() * BodyBytes(set));
}

// The whole set as one body: the control-plane parser, and the memory its
// value holds per input byte.
void BM_Body_JsonParse(benchmark::State& state) {
  const Set& set = Sets()[state.range(0)];
  {
    const auto before = mallinfo2();
    auto v = json::Parse(set.body);
    const auto after = mallinfo2();
    if (!v) state.SkipWithError("json::Parse failed");
    const double held = static_cast<double>((after.uordblks + after.hblkhd) - (before.uordblks + before.hblkhd));
    state.counters["mem_per_input_byte"] = held / static_cast<double>(set.body.size());
  }
  for (auto _ : state) {
    auto v = json::Parse(set.body);
    benchmark::DoNotOptimize(&v);
  }
  state.SetBytesProcessed(state.iterations() * BodyBytes(set));
}

void BM_Body_Simdjson(benchmark::State& state) {
  const Set& set = Sets()[state.range(0)];
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(set.body);
  for (auto _ : state) {
    auto doc = parser.parse(padded);
    benchmark::DoNotOptimize(doc.error());
  }
  state.SetBytesProcessed(state.iterations() * BodyBytes(set));
}

// The data path: every document handed over as its bytes, with "_key" and
// "_rev" read.
void BM_Body_Jsonscan(benchmark::State& state) {
  const Set& set = Sets()[state.range(0)];
  jsonscan::ReaderOptions options{.framing = jsonscan::Framing::kArray, .fields = {"_key", "_rev"}};
  {
    // Documents come out byte-identical, or the figure means nothing.
    std::size_t i = 0;
    auto r = jsonscan::ReadAll(set.body, options, [&](const jsonscan::Document& d) -> Result<void> {
      if (i >= set.docs.size() || d.raw() != set.docs[i]) return Failure(Errorf("document {} differs", i));
      ++i;
      return Ok();
    });
    if (!r || i != set.docs.size()) state.SkipWithError("documents not handed over byte-identical");
  }
  for (auto _ : state) {
    std::size_t bytes = 0;
    auto r = jsonscan::ReadAll(set.body, options, [&](const jsonscan::Document& d) -> Result<void> {
      bytes += d.raw().size();
      return Ok();
    });
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(state.iterations() * BodyBytes(set));
}

// The same, fed as a body arrives: in chunks of 16 KiB.
void BM_Body_JsonscanChunked(benchmark::State& state) {
  const Set& set = Sets()[state.range(0)];
  jsonscan::ReaderOptions options{.framing = jsonscan::Framing::kArray, .fields = {"_key", "_rev"}};
  constexpr std::size_t kChunk = 16 << 10;
  for (auto _ : state) {
    jsonscan::Reader reader(options);
    std::size_t bytes = 0;
    auto count = [&](const jsonscan::Document& d) -> Result<void> {
      bytes += d.raw().size();
      return Ok();
    };
    for (std::size_t at = 0; at < set.body.size(); at += kChunk) {
      (void)reader.Feed(std::string_view(set.body).substr(at, kChunk), count);
    }
    (void)reader.Finish();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(state.iterations() * BodyBytes(set));
}

// Each codec next to its reference, so that the two run close together
// (with --benchmark_enable_random_interleaving=true the repetitions of all
// of them are shuffled, which evens out a changing machine load).
#define VZ_SETS ->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_BuildDump_TrenBin) VZ_SETS;
BENCHMARK(BM_BuildDump_Nlohmann) VZ_SETS;
BENCHMARK(BM_Dump_TrenBin) VZ_SETS;
BENCHMARK(BM_Dump_Nlohmann) VZ_SETS;
BENCHMARK(BM_Parse_TrenBin) VZ_SETS;
BENCHMARK(BM_Parse_Nlohmann) VZ_SETS;
BENCHMARK(BM_Body_JsonParse) VZ_SETS;
BENCHMARK(BM_Body_Simdjson) VZ_SETS;
BENCHMARK(BM_Body_Jsonscan) VZ_SETS;
BENCHMARK(BM_Body_JsonscanChunked) VZ_SETS;

// One figure per benchmark: the median when repetitions are asked for
// (--benchmark_repetitions=N), else the single run.
void PrintRatios(const bench::RatioReporter& reporter) {
  std::printf("\nRatios (CPU time of the reference / CPU time of ours; higher is faster)\n");
  std::printf("%-10s %16s %16s %18s %18s %14s %18s\n", "set", "build+dump/nl", "parse/nl", "json::Parse/simd",
              "jsonscan/simd", "json mem/input", "chunked scan/simd");
  for (int set = 0; set < 4; ++set) {
    const std::string arg = "/" + std::to_string(set);
    auto ratio = [&](const std::string& ours, const std::string& ref) {
      auto a = reporter.Median("cpu_time", ours + arg);
      auto b = reporter.Median("cpu_time", ref + arg);
      return !a || !b || *a == 0 ? 0.0 : *b / *a;
    };
    auto mem = reporter.Median("mem_per_input_byte", "BM_Body_JsonParse" + arg);
    std::printf("%-10s %15.2fx %15.2fx %17.0f%% %17.0f%% %13.1fx %17.0f%%\n", Sets()[set].name,
                ratio("BM_BuildDump_TrenBin", "BM_BuildDump_Nlohmann"), ratio("BM_Parse_TrenBin", "BM_Parse_Nlohmann"),
                100 * ratio("BM_Body_JsonParse", "BM_Body_Simdjson"), 100 * ratio("BM_Body_Jsonscan", "BM_Body_Simdjson"),
                mem.value_or(0.0), 100 * ratio("BM_Body_JsonscanChunked", "BM_Body_Simdjson"));
  }
  std::printf("(dump alone: ");
  for (int set = 0; set < 4; ++set) {
    const std::string arg = "/" + std::to_string(set);
    auto a = reporter.Median("cpu_time", "BM_Dump_TrenBin" + arg);
    auto b = reporter.Median("cpu_time", "BM_Dump_Nlohmann" + arg);
    if (a && b && *a > 0) std::printf("%s %.2fx  ", Sets()[set].name, *b / *a);
  }
  std::printf("nlohmann)\n");
}

}  // namespace
}  // namespace vivodareze::trenbin

int main(int argc, char** argv) {
  vivodareze::bench::RatioReporter reporter;
  return vivodareze::bench::RunInRounds(argc, argv, {}, reporter, [&] { vivodareze::trenbin::PrintRatios(reporter); });
}
