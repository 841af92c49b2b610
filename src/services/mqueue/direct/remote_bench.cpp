// Messages through the remote queue over loopback HTTP: a holder serves a
// local queue on the REST server, a remote queue subscribes and each message
// is taken with Next and committed, as a reading task does. Each fetch cycle
// (taking the batch published before it with Next, committing) is followed,
// untimed by the benchmark, by its references, so that both meet the same
// load: the HTTP client fetching one raw body of the fetch answer's size
// from the same server ("vs_http_raw"), and the same plus one small request
// per commit ("vs_http_raw_requests"); each side's time is summed apart.
// After the cycles: one loopback TCP connection moving the same message
// bytes ("vs_tcp") and simdjson reading the same fetch answers
// ("vs_simdjson"); the local queue's own round trip is BM_QueueRoundTrip in
// local_bench.cpp. BM_RemoteCommit sets one commit against one small raw
// request, in turns. Each "vs_" figure is the queue's throughput over the
// reference's.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "bench/loopback.h"
#include "bench/rounds.h"
#include "platform/httpclient/transport.h"
#include "services/mqueue/direct/local.h"
#include "services/mqueue/direct/remote.h"
#include "services/mqueue/direct/testing/loopback_holder.h"

namespace vivodareze::services::mqueue::direct {
namespace {

struct RemoteFixture {
  std::shared_ptr<DirectLocalMQ> local;
  std::unique_ptr<testing::LoopbackHolder> holder;
  std::shared_ptr<client::ClientCache> cache = std::make_shared<client::ClientCache>();
  std::shared_ptr<DirectMQRemote> remote;
  std::shared_ptr<httpclient::Transport> transport;

  RemoteFixture() {
    local = *NewDirectMessageQueueLocal(MemoryConfig{33'554'432, 50}, nullptr);
    holder = std::move(*testing::LoopbackHolder::Start(local));
    Config config;
    config.MasterEndpoint = client::ExternalEndpoints(client::Endpoint{holder->URL()});
    config.Authentication.Client.ClientToken = holder->options().master_token;
    remote = *NewDirectMessageQueueRemote(Context::Background(), nullptr, cache, config);
    transport = *httpclient::Transport::New({});
  }
};

RemoteFixture& Shared() {
  static RemoteFixture f;
  return f;
}

// A raw request for a body of `size` bytes from the holder's server, without
// queue or authentication.
httpclient::Request RawRequest(RemoteFixture& f, size_t size) {
  httpclient::Request req;
  req.url = f.holder->URL() + "/_test/bytes/" + std::to_string(size);
  return req;
}

// Seconds the HTTP client takes for `count` requests `req` answered by
// `size` bytes each; 0 when one fails.
double RawHTTPSeconds(RemoteFixture& f, const httpclient::Request& req, size_t size, int64_t count) {
  return bench::SecondsFor(count, [&] {
    auto r = f.transport->Do(Context::Background(), req);
    return r && r->body.size() == size;
  });
}

// A fetch answer as the holder writes it: `count` messages of `payload`.
std::string FetchAnswer(const std::string& payload, int count) {
  std::string body = "{\"messages\":[";
  for (int i = 0; i < count; ++i) {
    if (i) body += ',';
    body += fmt::format("{{\"offset\":{},\"message\":", 1'000'000 + i);
    body += payload;
    body += '}';
  }
  body += "]}";
  return body;
}

// Seconds for simdjson On-Demand to read every message's offset and raw
// bytes out of `answer`, `times` times.
double SimdjsonSeconds(const std::string& answer, int64_t times) {
  simdjson::padded_string padded(answer);
  simdjson::ondemand::parser parser;
  size_t seen = 0;
  auto start = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < times; ++i) {
    auto doc = parser.iterate(padded);
    for (auto entry : doc["messages"].get_array()) {
      auto object = entry.get_object();
      int64_t offset = 0;
      simdjson::ondemand::value message;
      if (!object["offset"].get_int64().get(offset) && !object["message"].get(message)) {
        seen += message.raw_json_token().size();
      }
    }
  }
  benchmark::DoNotOptimize(seen);
  return bench::SecondsSince(start);
}

// Arguments: message size; 1 to commit every message, 0 to commit only the
// last of each batch (which frees the whole batch). Each batch is one fetch.
// The benchmark's time is the queue's cycles alone: the references taken in
// turns with them run while its timing is paused.
void BM_RemoteQueue(benchmark::State& state) {
  using SteadyClock = std::chrono::steady_clock;
  RemoteFixture& f = Shared();
  const size_t size = static_cast<size_t>(state.range(0));
  const bool commit_each = state.range(1) != 0;
  const int batch = size >= (1 << 20) ? 8 : 256;
  // A fetch and its commits are separate requests, so against one request
  // per fetch the queue cannot reach 1.0; "vs_http_raw_requests" matches
  // each commit with a small raw request.
  const int64_t commits = commit_each ? batch : 1;
  const std::string topic = "bench-" + std::to_string(size) + "-" + std::to_string(state.range(1));
  // A JSON text of exactly `size` bytes, published as the same buffer again
  // and again (the local queue never copies it).
  std::string text(size, 'r');
  text.front() = text.back() = '"';
  auto payload = mqueue::MakeBytes(std::move(text));
  const std::string answer = FetchAnswer(*payload, batch);
  const httpclient::Request raw_body = RawRequest(f, answer.size());
  const httpclient::Request raw_small = RawRequest(f, 16);
  auto publisher = f.local->Connect();
  auto conn = f.remote->Connect();
  auto sub = conn->Subscribe(Context::Background(), topic, "", "", 0);
  if (!sub) {
    state.SkipWithError("subscribe failed");
    return;
  }
  // The references' connection is open before the first turn, as the
  // queue's is once it has subscribed.
  if (RawHTTPSeconds(f, raw_body, answer.size(), 1) == 0 || RawHTTPSeconds(f, raw_small, 16, 1) == 0) {
    state.SkipWithError("raw request failed");
    return;
  }
  // Each batch is published before its cycle, untimed: in a deployment the
  // publisher is another process beside the holder, which publishes while
  // the reader works through the batch before; the local queue's own
  // figures are BM_QueueRoundTrip's. "vs_http_raw_with_publish" times the
  // two one after the other, as this row did before.
  double queue_seconds = 0, publish_seconds = 0, body_seconds = 0, small_seconds = 0;
  int64_t messages = 0, fetches = 0;
  auto publish = [&] {
    auto start = SteadyClock::now();
    for (int i = 0; i < batch; ++i) {
      if (!publisher->Publish(topic, payload)) return false;
    }
    publish_seconds += bench::SecondsSince(start);
    return true;
  };
  if (!publish()) {
    state.SkipWithError("publish failed");
    return;
  }
  for (auto _ : state) {
    auto cycle_start = SteadyClock::now();
    for (int i = 0; i < batch; ++i) {
      auto d = (*sub)->Next(Context::Background());
      if (!d || d->Message->size() != size) {
        state.SkipWithError("next failed");
        return;
      }
      if ((commit_each || i + 1 == batch) && !d->Commit(Context::Background())) state.SkipWithError("commit failed");
    }
    queue_seconds += bench::SecondsSince(cycle_start);
    messages += batch;
    ++fetches;
    // Each side starts after the other's work, its threads to be woken and
    // its data out of the caches. A lone raw request pays for that more
    // than a cycle does: it reads slower than in a series of them, so this
    // figure is somewhat higher than references taken back to back; those,
    // taken after all the cycles, met another load than the cycles did.
    state.PauseTiming();
    const double body = RawHTTPSeconds(f, raw_body, answer.size(), 1);
    const double small = RawHTTPSeconds(f, raw_small, 16, commits);
    const bool published = publish();
    state.ResumeTiming();
    if (body == 0 || small == 0) {
      state.SkipWithError("raw request failed");
      return;
    }
    if (!published) {
      state.SkipWithError("publish failed");
      return;
    }
    body_seconds += body;
    small_seconds += small;
  }
  state.SetItemsProcessed(messages);
  state.SetBytesProcessed(messages * static_cast<int64_t>(size));
  if (fetches == 0 || queue_seconds <= 0) return;
  state.counters["vs_http_raw"] = body_seconds / queue_seconds;
  // The last batch published was not taken: its share is left out.
  const double published_seconds = publish_seconds * static_cast<double>(fetches) / static_cast<double>(fetches + 1);
  state.counters["vs_http_raw_with_publish"] = body_seconds / (queue_seconds + published_seconds);
  state.counters["vs_http_raw_requests"] = (body_seconds + small_seconds) / queue_seconds;
  const double per_fetch = queue_seconds / static_cast<double>(fetches);
  if (double tcp = bench::LoopbackTCPSeconds(static_cast<size_t>(messages) * size); tcp > 0) {
    state.counters["vs_tcp"] = tcp / queue_seconds;
  }
  int64_t json_count = std::min<int64_t>(fetches, 64);
  state.counters["vs_simdjson"] = (SimdjsonSeconds(answer, json_count) / static_cast<double>(json_count)) / per_fetch;
  (void)(*sub)->Close();
  f.local->CleanupTopics({topic});
}
BENCHMARK(BM_RemoteQueue)->Args({1024, 1})->Args({1024, 0})->Args({1 << 20, 1})->Args({1 << 20, 0})->UseRealTime();

// One commit next to one small raw request of the same transport, taken in
// turns, so that both meet the same load: "vs_http_raw" is the raw request's
// time over the commit's. A commit is a request with a body, a retry and the
// holder's authentication; the raw request has none of these.
void BM_RemoteCommit(benchmark::State& state) {
  RemoteFixture& f = Shared();
  const std::string topic = "bench-commit";
  auto payload = mqueue::MakeBytes(std::string("\"c\""));
  auto publisher = f.local->Connect();
  auto conn = f.remote->Connect();
  auto sub = conn->Subscribe(Context::Background(), topic, "", "", 0);
  if (!sub) {
    state.SkipWithError("subscribe failed");
    return;
  }
  httpclient::Request raw;
  raw.url = f.holder->URL() + "/_test/bytes/16";
  constexpr int kBatch = 64;
  std::chrono::steady_clock::duration committing{}, requesting{};
  int64_t commits = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      if (!publisher->Publish(topic, payload)) state.SkipWithError("publish failed");
    }
    for (int i = 0; i < kBatch; ++i) {
      auto d = (*sub)->Next(Context::Background());
      if (!d) {
        state.SkipWithError("next failed");
        return;
      }
      auto t0 = std::chrono::steady_clock::now();
      if (!d->Commit(Context::Background())) state.SkipWithError("commit failed");
      auto t1 = std::chrono::steady_clock::now();
      auto r = f.transport->Do(Context::Background(), raw);
      auto t2 = std::chrono::steady_clock::now();
      if (!r || r->body.size() != 16) state.SkipWithError("raw request failed");
      committing += t1 - t0;
      requesting += t2 - t1;
      ++commits;
    }
  }
  if (commits > 0) {
    auto us = [commits](std::chrono::steady_clock::duration d) {
      return std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(commits);
    };
    state.counters["commit_us"] = us(committing);
    state.counters["raw_us"] = us(requesting);
    state.counters["vs_http_raw"] = us(requesting) / us(committing);
  }
  (void)(*sub)->Close();
  f.local->CleanupTopics({topic});
}
BENCHMARK(BM_RemoteCommit)->UseRealTime();

// The HTTP client alone: one body of the given size per request, from the
// same server. 256 KiB and 8 MiB are the answer sizes of one fetch of the
// 1 KiB and 1 MiB batches above.
void BM_RawHTTP(benchmark::State& state) {
  RemoteFixture& f = Shared();
  const size_t size = static_cast<size_t>(state.range(0));
  const httpclient::Request req = RawRequest(f, size);
  for (auto _ : state) {
    if (RawHTTPSeconds(f, req, size, 1) == 0) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}
BENCHMARK(BM_RawHTTP)->Arg(1024)->Arg(256 << 10)->Arg(1 << 20)->Arg(8 << 20)->UseRealTime();

}  // namespace
}  // namespace vivodareze::services::mqueue::direct

