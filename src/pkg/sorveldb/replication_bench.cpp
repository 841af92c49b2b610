// The synchronization's read path against the emulated cluster: WAL events
// parsed per second and key-chunk documents read per second, each next to
// the same answer read as plain bytes from the same server (the emulator's
// own rate): the ratio, printed at the end, says what reading adds to the
// server's cost. The WAL events are also put next to simdjson reading the
// same tail held in memory, and so is the WAL reader reading it there.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <simdjson.h>

#include "bench/ratio_reporter.h"
#include "cluster-emulator/cluster.h"
#include "pkg/sorveldb/key_exchange.h"
#include "pkg/sorveldb/path.h"
#include "pkg/sorveldb/replication.h"
#include "pkg/sorveldb/wal_events.h"
#include "platform/url/escape.h"
#include "quorvex/v2/connection/auth.h"
#include "quorvex/v2/connection/maglev.h"
#include "quorvex/v2/sorveldb/client.h"
#include "quorvex/v2/sorveldb/collection.h"
#include "quorvex/v2/sorveldb/database.h"

namespace vivodareze::sorveldb {
namespace {

namespace conn = ::vivodareze::quorvex::v2::connection;
namespace v2 = ::vivodareze::quorvex::v2::sorveldb;

constexpr int kDocs = 20'000;
constexpr int kChunkSize = 5000;

std::shared_ptr<conn::Connection> Connect(const std::string& url, const std::string& password) {
  auto endpoints = *conn::NewMaglevHashEndpoints({url}, conn::RequestDBNameValueExtractor);
  return *conn::NewHttpConnection({.Authentication = conn::NewBasicAuth("root", password), .Endpoint = endpoints});
}

// One cluster with one single-shard collection, made on first use.
class Bench {
 public:
  static Bench& Get() {
    static Bench b;
    return b;
  }
  std::shared_ptr<conn::Connection> dbserver;
  std::shared_ptr<Replication> repl;
  std::string shard;

 private:
  Bench() {
    emulator::EmulatorOptions o;
    o.agents = 1;
    o.coordinators = 1;
    o.dbservers = 1;
    cluster_ = std::move(*emulator::Cluster::Start(o));
    auto ctx = Context::Background();
    auto client = v2::NewClient(Connect(cluster_->endpoints().coordinators[0], o.root_password));
    auto db = *client->Database(ctx, "_system");
    v2::CreateCollectionProperties props;
    props.NumberOfShards = 1;
    auto coll = *db->CreateCollectionWithOptions(ctx, "docs", &props, nullptr);
    for (int b = 0; b < kDocs / 1000; b++) {
      std::string docs = "[";
      for (int i = 0; i < 1000; i++) {
        if (i) docs += ',';
        docs += fmt::format(R"({{"_key":"k{:06}","n":{},"name":"document number {}","tags":["a","b"]}})",
                            b * 1000 + i, i, i);
      }
      docs += "]";
      auto reader = *coll->CreateDocuments(ctx, conn::BodyValue::RawJSON(docs));
      while (!reader->Read().error) {
      }
    }
    shard = cluster_->data().ShardsOf("_system", "docs")[0];
    dbserver = Connect(cluster_->server(cluster_->data().GetShard(shard)->servers[0])->url, o.root_password);
    repl = NewReplication(dbserver);
  }
  std::unique_ptr<emulator::Cluster> cluster_;
};

// Reads a request's answer as bytes only.
size_t ReadRaw(conn::Connection& c, conn::Request& req) {
  auto reply = c.Stream(Context::Background(), req);
  size_t bytes = 0;
  while (true) {
    auto piece = reply->body->ReadChunk();
    if (!piece) break;
    bytes += piece->size();
  }
  return bytes;
}

void BM_WALTail_EmulatorBytes(benchmark::State& state) {
  Bench& b = Bench::Get();
  for (auto _ : state) {
    auto req = *b.dbserver->NewRequest("GET", {DBAPIPath("_system", {"wal", "tail"})});
    req->AddQuery("from", "0");
    req->AddQuery("chunkSize", std::to_string(64 << 20));
    req->AddQuery("serverId", "1");
    benchmark::DoNotOptimize(ReadRaw(*b.dbserver, *req));
  }
  state.counters["events_per_s"] = benchmark::Counter(double(kDocs) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_WALTail_Parsed(benchmark::State& state) {
  Bench& b = Bench::Get();
  int64_t events = 0;
  for (auto _ : state) {
    auto h = b.repl->WALTailEach(Context::Background(), 1, "_system", Tick("0"), Tick(), 64 << 20,
                                 [&](LoggerEvent&&) {
                                   events++;
                                   return Ok();
                                 });
    if (!h) state.SkipWithError(h.error().Text().c_str());
  }
  state.counters["events_per_s"] = benchmark::Counter(double(events), benchmark::Counter::kIsRate);
}

// The whole WAL tail as one body, to read in memory (none when it cannot be
// fetched: the benchmark is then skipped).
std::optional<std::string> WholeTail(benchmark::State& state) {
  Bench& b = Bench::Get();
  auto req = *b.dbserver->NewRequest("GET", {DBAPIPath("_system", {"wal", "tail"})});
  req->AddQuery("from", "0");
  req->AddQuery("chunkSize", std::to_string(64 << 20));
  req->AddQuery("serverId", "1");
  auto reply = b.dbserver->Stream(Context::Background(), *req);
  if (!reply) {
    state.SkipWithError(reply.error().Text().c_str());
    return std::nullopt;
  }
  std::string body;
  for (auto piece = reply->body->ReadChunk(); piece; piece = reply->body->ReadChunk()) body += *piece;
  return body;
}

// The physical reference: simdjson On-Demand reading the same tail, held in
// memory, for the members the WAL reader reads (tick, type, db, cuid, tid as
// text or numbers, data as its raw bytes).
void BM_WALTail_SimdjsonInMemory(benchmark::State& state) {
  const auto tail = WholeTail(state);
  if (!tail) return;
  const std::string& body = *tail;
  const simdjson::padded_string padded(body);
  simdjson::ondemand::parser parser;
  int64_t events = 0;
  size_t seen = 0;
  for (auto _ : state) {
    simdjson::ondemand::document_stream stream;
    if (parser.iterate_many(padded, 1 << 20).get(stream)) {
      state.SkipWithError("simdjson refused the tail");
      return;
    }
    for (auto doc : stream) {
      simdjson::ondemand::object event;
      if (doc.get_object().get(event)) continue;
      for (auto field : event) {
        std::string_view key;
        if (field.unescaped_key().get(key)) break;
        simdjson::ondemand::value value = field.value();
        if (key == "data") {
          simdjson::ondemand::object data;
          std::string_view raw;
          if (!value.get_object().get(data) && !data.raw_json().get(raw)) seen += raw.size();
        } else if (key == "tick" || key == "db" || key == "cuid" || key == "tid" || key == "type") {
          seen += value.raw_json_token().size();
        }
      }
      ++events;
    }
  }
  benchmark::DoNotOptimize(seen);
  state.counters["events_per_s"] = benchmark::Counter(double(events), benchmark::Counter::kIsRate);
}

// The WAL reader on the same tail held in memory, fed in 64 KiB pieces as
// an answer arrives: the reader's own cost next to simdjson's, without the
// server's.
void BM_WALTail_ReaderInMemory(benchmark::State& state) {
  const auto tail = WholeTail(state);
  if (!tail) return;
  const std::string& body = *tail;
  constexpr size_t kPiece = 64 << 10;
  int64_t events = 0;
  for (auto _ : state) {
    WALEventReader reader(body.size());
    auto count = [&](LoggerEvent&&) {
      ++events;
      return Ok();
    };
    for (size_t at = 0; at < body.size(); at += kPiece) {
      if (!reader.Feed(std::string_view(body).substr(at, kPiece), count)) state.SkipWithError("the reader refused the tail");
    }
    if (!reader.Finish()) state.SkipWithError("the tail ended inside an event");
  }
  state.counters["events_per_s"] = benchmark::Counter(double(events), benchmark::Counter::kIsRate);
}

void BM_KeyChunkDocuments(benchmark::State& state, bool parsed) {
  Bench& b = Bench::Get();
  auto ctx = Context::Background();
  auto batch = *b.repl->CreateBatch(ctx, "_system", 1, std::chrono::seconds(300));
  auto ke = *CreateKeyExchange(ctx, batch, b.repl, "_system", b.shard);
  auto chunks = *ke.KeyChunks(ctx, kChunkSize);
  std::vector<int> positions(kChunkSize);
  for (int i = 0; i < kChunkSize; i++) positions[i] = i;
  int64_t docs = 0;
  for (auto _ : state) {
    for (size_t c = 0; c < chunks.size(); c++) {
      if (parsed) {
        auto got = ke.Documents(ctx, kChunkSize, chunks[c].Low, static_cast<int>(c), positions, -1);
        if (!got) state.SkipWithError(got.error().Text().c_str());
        docs += static_cast<int64_t>(got->size());
      } else {
        auto req = *b.dbserver->NewRequest("PUT", {DBAPIPath("_system", {"replication", "keys", url::PathName(ke.ID())})});
        for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
                 {"type", "docs"}, {"chunkSize", std::to_string(kChunkSize)}, {"low", chunks[c].Low},
                 {"chunk", std::to_string(c)}}) {
          req->AddQuery(k, v);
        }
        std::string body = "[";
        for (int i = 0; i < kChunkSize; i++) body += (i ? "," : "") + std::to_string(i);
        (void)req->SetBody(conn::BodyValue::RawJSON(body + "]"));
        benchmark::DoNotOptimize(ReadRaw(*b.dbserver, *req));
        docs += kChunkSize;
      }
    }
  }
  state.counters["docs_per_s"] = benchmark::Counter(double(docs), benchmark::Counter::kIsRate);
  (void)batch->Close(ctx);
}

BENCHMARK(BM_WALTail_EmulatorBytes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WALTail_Parsed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WALTail_SimdjsonInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WALTail_ReaderInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_KeyChunkDocuments, emulator_bytes, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_KeyChunkDocuments, parsed, true)->Unit(benchmark::kMillisecond)->UseRealTime();

// The read path against the emulator's own rate and simdjson (medians of
// the repetitions).
void PrintRatios(const bench::RatioReporter& reporter) {
  struct Ratio {
    const char* what;
    const char* read;
    const char* bytes;
  } ratios[] = {
      {"WAL events parsed / the same answers as bytes", "BM_WALTail_Parsed", "BM_WALTail_EmulatorBytes"},
      {"WAL events parsed / simdjson on the same bytes in memory", "BM_WALTail_Parsed", "BM_WALTail_SimdjsonInMemory"},
      {"WAL reader in memory / simdjson on the same bytes", "BM_WALTail_ReaderInMemory", "BM_WALTail_SimdjsonInMemory"},
      {"key-chunk documents read / the same answers as bytes", "BM_KeyChunkDocuments/parsed",
       "BM_KeyChunkDocuments/emulator_bytes"},
  };
  // Each benchmark sets one of the two rates.
  auto rate = [&](const char* name) {
    auto events = reporter.Median("events_per_s", name);
    return events ? events : reporter.Median("docs_per_s", name);
  };
  std::printf("\nThe read path against the emulator's own rate and simdjson, measured in this run (medians of the repetitions):\n");
  for (const auto& r : ratios) {
    auto read = rate(r.read), bytes = rate(r.bytes);
    if (!read || !bytes || *bytes <= 0) continue;
    std::printf("  %-54s %10.0f/s  %.2fx\n", r.what, *read, *read / *bytes);
  }
}

}  // namespace
}  // namespace vivodareze::sorveldb

int main(int argc, char** argv) {
  // Each figure and its reference alternate in random order, several times
  // each, so that a busy moment of the machine does not fall on one side of
  // a ratio only.
  vivodareze::bench::RatioReporter reporter;
  return vivodareze::bench::RunInRounds(argc, argv, {.repetitions = 5, .min_time = 0.3}, reporter,
                                        [&] { vivodareze::sorveldb::PrintRatios(reporter); });
}
