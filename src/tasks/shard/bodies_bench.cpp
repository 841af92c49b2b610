// Writing and reading the two large bodies of the shard protocol: a
// documents answer (5003) of 1,000 documents of about 500 bytes with their
// key and revision pairs, and a batch of 1,000 log events (5010) carrying
// such documents. Each next to a reference measured in the same run: a
// memory copy of the body's bytes for writing ("vs_memcpy"), simdjson's
// On-Demand walk over the same members for reading ("vs_simdjson").
//
//   build/bench/src/tasks/shard/vz_tasks_shard_bodies_bench
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "bench/copy.h"
#include "bench/rounds.h"
#include "platform/runtime/allocator.h"
#include "tasks/shard/data_bodies.h"

namespace vivodareze::tasks::shard {
namespace {

constexpr int kCount = 1000;

std::string Document(int i) {
  std::string doc = R"({"_key":"k)" + std::to_string(100000 + i) + R"(","_rev":"_h)" + std::to_string(7000000 + i) +
                    R"(","name":"customer )" + std::to_string(i) + R"(","tags":["a","b \"c\""],"n":)" +
                    std::to_string(i * 7) + R"(.25,"text":")";
  while (doc.size() < 480) doc += "lorem ipsum dolor sit amet ";
  return doc + "\"}";
}

const DocumentsResponseMessage& Documents() {
  static const DocumentsResponseMessage* body = [] {
    auto* b = new DocumentsResponseMessage;
    std::vector<std::string> texts;
    for (int i = 0; i < kCount; ++i) {
      texts.push_back(Document(i));
      b->KeyRevPairs.push_back({"k" + std::to_string(100000 + i), "_h" + std::to_string(7000000 + i)});
    }
    b->Documents = record::RawJSONList(std::move(texts));
    b->ChunkSize = 5000;
    return b;
  }();
  return *body;
}

const WriteAheadLogEvent& Events() {
  static const WriteAheadLogEvent* body = [] {
    auto* b = new WriteAheadLogEvent;
    services::cluster::LoggerEvents::Fetch events;
    for (int i = 0; i < kCount; ++i) {
      LoggerEvent e;
      e.Tick = sorveldb::Tick(std::to_string(1700000000000 + i));
      e.Type = 2300;
      e.DatabaseName = "shop";
      e.CollectionUID = "c1234567";
      e.TransactionID = "0";
      e.Data = Document(i);
      events.push_back(std::move(e));
    }
    b->Events = services::cluster::LoggerEvents(std::move(events));
    return b;
  }();
  return *body;
}

std::string TextOf(const tasks::statemachine::DataBuilder& body) {
  std::string out;
  if (!body.AppendJSON(out)) std::abort();
  return out;
}

// simdjson's walk over a body's list (its documents as their texts, or the
// events' members), `rounds` times.
double SimdjsonSeconds(const std::string& text, const char* list, bool events, int64_t rounds) {
  simdjson::ondemand::parser parser;
  const simdjson::padded_string padded(text);
  const auto start = std::chrono::steady_clock::now();
  for (int64_t r = 0; r < rounds; ++r) {
    size_t seen = 0;
    simdjson::ondemand::document doc = parser.iterate(padded);
    for (auto item : doc[list].get_array()) {
      simdjson::ondemand::object o = item.get_object();
      if (events) {
        for (auto field : o) {
          std::string_view key = field.unescaped_key();
          if (key == "data") {
            simdjson::ondemand::object data = field.value().get_object();
            seen += data.raw_json().value().size();
          } else if (key == "type") {
            seen += static_cast<size_t>(field.value().get_int64().value());
          } else {
            seen += field.value().get_string().value().size();
          }
        }
      } else {
        seen += o.raw_json().value().size();
      }
    }
    benchmark::DoNotOptimize(seen);
  }
  return bench::SecondsSince(start);
}

template <class Body>
void Write(benchmark::State& state, const Body& body) {
  const std::string text = TextOf(body);
  std::string out;
  out.reserve(body.SizeHint() + 64);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    out.clear();
    if (!body.AppendJSON(out)) state.SkipWithError("refused");
    benchmark::DoNotOptimize(out.data());
  }
  const double seconds = bench::SecondsSince(start);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  state.counters["vs_memcpy"] = bench::CopySeconds(text, state.iterations()) / seconds;
}

// Read as a receiver reads a message's body: where it stands in the
// received text, which the body may keep a share of.
template <class Body>
void Read(benchmark::State& state, const Body& written, const char* list, bool events) {
  const auto text = std::make_shared<const std::string>(TextOf(written));
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    Body body;
    if (!body.ReadSharedJSON(*text, text)) state.SkipWithError("refused");
    benchmark::DoNotOptimize(body);
  }
  const double seconds = bench::SecondsSince(start);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text->size()));
  state.counters["vs_simdjson"] = SimdjsonSeconds(*text, list, events, state.iterations()) / seconds;
}

void BM_DocumentsWrite(benchmark::State& state) { Write(state, Documents()); }
void BM_DocumentsRead(benchmark::State& state) { Read(state, Documents(), "documents", false); }
void BM_EventsWrite(benchmark::State& state) { Write(state, Events()); }
void BM_EventsRead(benchmark::State& state) { Read(state, Events(), "events", true); }

BENCHMARK(BM_DocumentsWrite)->UseRealTime();
BENCHMARK(BM_DocumentsRead)->UseRealTime();
BENCHMARK(BM_EventsWrite)->UseRealTime();
BENCHMARK(BM_EventsRead)->UseRealTime();

}  // namespace
}  // namespace vivodareze::tasks::shard

int main(int argc, char** argv) {
  std::printf("Allocator: %s\n", vivodareze::SetUpAllocator().c_str());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
}
