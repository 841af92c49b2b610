// The two looks at a long JSON string that a receiver of a split body takes
// at each chunk (the end found while the message's header is read, then the
// text decoded to where the body is joined), next to a plain copy of the
// chunk's bytes measured in the same run ("vs_memcpy"): past the caches each
// look is bound by memory as a copy is, so the ratio says how far from that
// bound it is.
//
//   build/bench/src/platform/jsonscan/vz_platform_jsonscan_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "bench/copy.h"
#include "bench/rounds.h"
#include "platform/jsonscan/string_end.h"
#include "platform/jsonscan/unescape.h"

namespace vivodareze::jsonscan {
namespace {

// The quoted chunk of a body of JSON documents of `bytes` bytes of text, as a
// sender writes it: it escapes every quote, about one byte in seven.
const std::string& Chunk(size_t bytes) {
  static std::string quoted;
  static size_t made_of = 0;
  if (made_of != bytes) {
    made_of = bytes;
    std::string text;
    text.reserve(bytes);
    constexpr std::string_view kDocument =
        R"({"_key":"k12345","_rev":"_h1234567","value":[1,2.5,"text \"quoted\""]},)";
    while (text.size() + kDocument.size() <= bytes) text += kDocument;
    text.append(bytes - text.size(), ' ');
    // Escaped as a JSON writer escapes this text: its quotes and backslashes.
    quoted = "\"";
    for (char c : text) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  }
  return quoted;
}

void Report(benchmark::State& state, const std::string& chunk, double seconds) {
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(chunk.size()));
  state.counters["vs_memcpy"] = bench::CopySeconds(chunk, state.iterations()) / seconds;
}

void BM_ChunkEnd(benchmark::State& state) {
  const std::string& chunk = Chunk(static_cast<size_t>(state.range(0)));
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const SkippedString skipped = SkipString(chunk.data(), chunk.data() + chunk.size());
    if (skipped.next == nullptr) state.SkipWithError("refused");
    benchmark::DoNotOptimize(skipped);
  }
  Report(state, chunk, bench::SecondsSince(start));
}

// Decoded into room sized from the chunk's bound, as the joined body is.
void BM_ChunkDecode(benchmark::State& state) {
  const std::string& chunk = Chunk(static_cast<size_t>(state.range(0)));
  const SkippedString skipped = SkipString(chunk.data(), chunk.data() + chunk.size());
  std::string joined;
  joined.reserve(skipped.text_bound);
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    joined.clear();
    if (!AppendUnescaped(chunk, joined, skipped.text_bound)) state.SkipWithError("refused");
    benchmark::DoNotOptimize(joined.data());
  }
  Report(state, chunk, bench::SecondsSince(start));
}

BENCHMARK(BM_ChunkEnd)->Arg(1 << 20)->Arg(32 << 20)->UseRealTime();
BENCHMARK(BM_ChunkDecode)->Arg(1 << 20)->Arg(32 << 20)->UseRealTime();

}  // namespace
}  // namespace vivodareze::jsonscan

BENCHMARK_MAIN();
