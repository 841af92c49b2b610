// Escaping a text as a quoted JSON text (AppendQuoted) and counting its
// escaped length (QuotedLength, as a sender sizes a large message with it),
// next to a plain copy of the same bytes in the same run: "vs_memcpy" is the
// copy's time over the measured one's. Texts: JSON documents as a large
// message's pieces carry them (a quote or backslash about every seventh
// byte), plain ASCII that escapes nothing, and mixed text (non-ASCII
// letters, "<>&", line breaks). Sizes: 64 KiB (in the caches) and 32 MiB
// (one piece of a 64 MiB message, past them). And many short texts quoted
// one after the other.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench/rounds.h"
#include "platform/json/writer.h"

namespace vivodareze::json {
namespace {

std::string Text(int kind, size_t size) {
  constexpr std::string_view kPieces[] = {
      "the quick brown fox jumps over the lazy dog 0123456789 ",
      R"({"_key":"k12345","_rev":"_h1234567","value":[1,2.5,"text \"quoted\""]},)",
      "caf\xc3\xa9 <b>&amp;</b> na\xc3\xafve \xe2\x82\xac 12\n",
  };
  std::string text;
  text.reserve(size + 128);
  while (text.size() < size) text += kPieces[kind];
  text.resize(size);
  // Not cut inside a UTF-8 sequence.
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0x80) != 0) text.back() = ' ';
  return text;
}

// Arguments: the kind of text (0 plain, 1 documents, 2 mixed), its size, and
// what is measured (0 AppendQuoted, 1 QuotedLength).
void BM_Quote(benchmark::State& state) {
  const std::string text = Text(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  const bool count = state.range(2) == 1;
  std::string out, copy(text.size(), ' ');
  // Sized as a sender sizes a large text: counted first, reserved once.
  out.reserve(QuotedLength(text));
  double measured = 0, reference = 0;
  for (auto _ : state) {
    const double s = bench::SecondsFor(1, [&] {
      if (count) {
        benchmark::DoNotOptimize(QuotedLength(text));
      } else {
        out.clear();
        AppendQuoted(out, text);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
      }
    });
    reference += bench::SecondsFor(1, [&] {
      std::memcpy(copy.data(), text.data(), text.size());
      benchmark::DoNotOptimize(copy.data());
      benchmark::ClobberMemory();
    });
    measured += s;
    state.SetIterationTime(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["vs_memcpy"] = measured > 0 ? reference / measured : 0;
  state.counters["out_over_in"] =
      static_cast<double>(QuotedLength(text)) / static_cast<double>(text.size() ? text.size() : 1);
}

// Many short texts (names and keys, as the control plane's records have
// them), each quoted after the other into one string.
void BM_QuoteShort(benchmark::State& state) {
  std::vector<std::string> texts;
  for (int i = 0; i < 1000; ++i) {
    texts.push_back(i % 3 == 0 ? "_key" : i % 3 == 1 ? "k" + std::to_string(i * 7919) : "collection-" + std::to_string(i));
  }
  std::string out;
  out.reserve(64 << 10);
  size_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    for (const std::string& t : texts) AppendQuoted(out, t);
    benchmark::DoNotOptimize(out.data());
    bytes += out.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
}
BENCHMARK(BM_QuoteShort);

BENCHMARK(BM_Quote)
    ->ArgsProduct({{0, 1, 2}, {64 << 10, 32 << 20}, {0, 1}})
    ->ArgNames({"kind", "size", "count"})
    ->UseManualTime();

}  // namespace
}  // namespace vivodareze::json
