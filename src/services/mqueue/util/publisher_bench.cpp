// A task's message end to end inside one process: the publisher writes the
// envelope (cutting 64 MiB bodies into chunks), the local queue holds it, a
// reader fetches, reads the header, collects the body and commits. The body
// is one long text (BM_PublishAndCollect) or JSON documents
// (BM_PublishAndCollectDocuments), whose pieces escape a great deal. Next to it
// a plain copy of the body's bytes measured in the same run ("vs_memcpy"):
// past the caches a copy itself is several times slower per byte, so that
// ratio, not the bytes per second, compares sizes. The first message of each
// size is timed apart ("first_message_bytes_per_s"): it pays for memory the
// process touches for the first time.
// "peak_over_size" is the process's peak resident memory while the benchmark
// ran, above what it held before, over the message's size: run one size per
// process (--benchmark_filter) to read it for that size alone. It includes
// what the allocator keeps free for reuse and the blocks kept for the next
// large text; "in_use_peak_over_size" is what the path itself held at its
// fullest (all chunks queued, and the collected text while the queue still
// holds them).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "bench/copy.h"
#include "bench/process.h"
#include "bench/rounds.h"
#include "platform/bigbuf/large_texts.h"
#include "services/mqueue/direct/local.h"
#include "services/mqueue/util/publisher.h"
#include "tasks/statemachine/data_message.h"

namespace vivodareze::services::mqueue::util {
namespace {

// A body that is a JSON text kept as it is.
class RawBody : public tasks::statemachine::DataBuilder {
 public:
  explicit RawBody(std::shared_ptr<const std::string> json = nullptr) : json_(std::move(json)) {}
  int64_t GetType() const override { return 20; }
  Result<void> AppendJSON(std::string& out) const override {
    out += *json_;
    return Ok();
  }
  Result<void> ReadJSON(std::string_view in) override {
    read_ = in.size();
    return Ok();
  }
  size_t SizeHint() const override { return json_ ? json_->size() : 0; }
  size_t read() const { return read_; }

 private:
  std::shared_ptr<const std::string> json_;
  size_t read_ = 0;
};

// Bytes the allocator has handed out and not taken back (not what it keeps
// free for reuse), less the blocks kept for the next large text (held
// across the benchmark's runs, they would count as in use before a run).
size_t InUseBytes() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd - std::min(m.uordblks + m.hblkhd, bigbuf::LargeTexts().HeldBytes());
}
// The peak resident memory so far.
size_t PeakResidentBytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<size_t>(usage.ru_maxrss) * 1024;
}

// A body of `size` bytes, built in place: a temporary of the body's size,
// freed but kept by the allocator, would count in the resident memory before
// and hide that much of the path's peak. Plain: {"d":"xxxx"}, a piece that
// escapes nothing. Documents: {"documents":[{...},...]}, as a shard's
// messages carry them, whose pieces escape every quote (about one byte in
// seven).
std::shared_ptr<const std::string> Body(size_t size, bool documents) {
  std::string json;
  json.reserve(size);
  if (!documents) {
    json += "{\"d\":\"";
    json.append(size - 8, 'x');
    json += "\"}";
    return std::make_shared<const std::string>(std::move(json));
  }
  constexpr std::string_view kDocument = R"({"_key":"k12345","_rev":"_h1234567","value":[1,2.5,"text \"quoted\""]},)";
  json += "{\"documents\":[";
  while (json.size() + kDocument.size() + 4 <= size) json += kDocument;
  json.append(size - 4 - json.size(), ' ');
  json += "{}]}";
  return std::make_shared<const std::string>(std::move(json));
}

void PublishAndCollect(benchmark::State& state, bool documents) {
  const size_t size = static_cast<size_t>(state.range(0));
  static auto local = *direct::NewDirectMessageQueueLocal(direct::MemoryConfig{33'554'432, 50}, nullptr);
  const std::string topic = "publisher-bench-" + std::to_string(size) + (documents ? "-documents" : "");
  auto publisher = *NewPublisher(local, topic, NewNullPublisherLog());
  auto body = std::make_shared<RawBody>(Body(size, documents));
  // The body itself is the caller's: only what the path adds counts.
  const size_t resident_before = bench::ResidentBytes();
  const size_t in_use_before = InUseBytes();
  // The most in use at the moments the path holds most: all chunks queued,
  // and each chunk collected while the queue still holds them.
  size_t in_use_peak = in_use_before;
  auto sample = [&] { in_use_peak = std::max(in_use_peak, InUseBytes()); };
  tasks::statemachine::DataMessage collector;
  int64_t queue_messages = 0;
  // One message through publisher, queue and collector.
  auto one = [&]() -> bool {
    auto m = tasks::statemachine::NewDataMessage("sender", "receiver", "", 1, body);
    if (!publisher->PublishMessage(*m)) {
      state.SkipWithError("publish failed");
      return false;
    }
    sample();
    bool complete = false;
    while (!complete) {
      auto fetched = local->GetDirectMQMessages(Context::Background(), topic, Duration::zero());
      if (!fetched || fetched->empty()) {
        state.SkipWithError("fetch failed");
        return false;
      }
      for (const auto& held : *fetched) {
        auto header = tasks::statemachine::CreateHeaderMessage(held.Message);
        RawBody got;
        auto r = header ? collector.ChunkCollector(*header, got) : Result<tasks::statemachine::DataMessage::Collected>(
                                                                       Failure(header.error()));
        if (!r) {
          state.SkipWithError(r.error().Text().c_str());
          return false;
        }
        complete = r->complete;
        sample();
        ++queue_messages;
      }
      (void)local->CommitDirectMQMessage(Context::Background(), topic, fetched->back().Offset);
    }
    return true;
  };
  // The first message of the size is timed on its own: it is the one that
  // meets memory the process has not touched yet (with the allocator policy,
  // later ones reuse what it freed). The rounds below are the steady state.
  auto first_start = std::chrono::steady_clock::now();
  if (!one()) return;
  const double first = bench::SecondsSince(first_start);
  queue_messages = 0;
  int64_t messages = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!one()) return;
    ++messages;
  }
  double taken = bench::SecondsSince(start);
  state.SetItemsProcessed(messages);
  state.SetBytesProcessed(messages * static_cast<int64_t>(size));
  state.counters["queue_messages_per_message"] =
      messages ? static_cast<double>(queue_messages) / static_cast<double>(messages) : 0;
  const size_t peak = PeakResidentBytes();
  state.counters["peak_over_size"] =
      peak > resident_before ? static_cast<double>(peak - resident_before) / static_cast<double>(size) : 0;
  state.counters["in_use_peak_over_size"] =
      static_cast<double>(in_use_peak - in_use_before) / static_cast<double>(size);
  state.counters["vs_memcpy"] = bench::CopySeconds(std::string(size, 'x'), messages) / taken;
  state.counters["first_message_bytes_per_s"] = first > 0 ? static_cast<double>(size) / first : 0;
  local->CleanupTopics({topic});
}
void BM_PublishAndCollect(benchmark::State& state) { PublishAndCollect(state, false); }
void BM_PublishAndCollectDocuments(benchmark::State& state) { PublishAndCollect(state, true); }

BENCHMARK(BM_PublishAndCollect)->Arg(1024)->Arg(1 << 20)->Arg(4 << 20)->Arg(16 << 20)->UseRealTime();
// Cut into two chunks; a few rounds, after the first has sized the buffers.
BENCHMARK(BM_PublishAndCollect)->Arg(64 << 20)->Iterations(4)->UseRealTime();
BENCHMARK(BM_PublishAndCollectDocuments)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_PublishAndCollectDocuments)->Arg(64 << 20)->Iterations(4)->UseRealTime();

}  // namespace
}  // namespace vivodareze::services::mqueue::util

BENCHMARK_MAIN();
