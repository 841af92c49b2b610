// Embedding raw JSON texts (a documents answer's documents) with AppendRaw,
// next to the way it was done before in the same run: the text parsed into
// a tree of values for its verdict, then compacted ("vs_tree" is the tree
// way's time over AppendRaw's). Documents of ~500 bytes as the initial
// synchronization's benchmark writes them, and documents with escapes,
// non-ASCII text, nesting and characters the writer escapes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/json/value.h"
#include "platform/json/writer.h"

namespace vivodareze::json {
namespace {

std::vector<std::string> Documents(bool mixed) {
  std::vector<std::string> out;
  for (int i = 0; i < 1000; ++i) {
    if (!mixed) {
      out.push_back(fmt::format(R"({{"_key":"d{}","n":{},"text":"{}"}})", i, i, std::string(460, 'a' + i % 26)));
      continue;
    }
    out.push_back(fmt::format(
        R"({{ "_key" : "k{}", "n" : -{}.25e3, "tags" : ["caf\u00e9", "x\"y", "{}", true, null],)"
        R"( "nested" : {{"a" : [1, 2, {{"b" : "<&>"}}]}}, "text" : "{}\n{}" }})",
        i, i, "\xe2\x82\xac\xc3\xa9", std::string(150, 'b'), std::string(150, 'c')));
  }
  return out;
}

double Seconds(const std::vector<std::string>& docs, bool tree) {
  std::string out;
  out.reserve(1 << 20);
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < 20; ++round) {
    out.clear();
    for (const auto& d : docs) {
      if (tree) {
        auto v = Parse(d);
        benchmark::DoNotOptimize(v);
        AppendCompact(out, d);
      } else {
        benchmark::DoNotOptimize(AppendRaw(out, d));
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_AppendRaw(benchmark::State& state) {
  const auto docs = Documents(state.range(0) == 1);
  size_t bytes = 0;
  for (const auto& d : docs) bytes += d.size();
  double subject = 0, reference = 0;
  for (auto _ : state) {
    const double s = Seconds(docs, false);
    reference += Seconds(docs, true);
    subject += s;
    state.SetIterationTime(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 20 * static_cast<int64_t>(bytes));
  state.counters["vs_tree"] = reference / subject;
}

BENCHMARK(BM_AppendRaw)->Arg(0)->Arg(1)->ArgName("mixed")->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vivodareze::json

BENCHMARK_MAIN();
