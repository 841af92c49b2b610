// The connection against a loopback peer, next to the raw HTTP client moving
// the same bytes: requests per second of a small GET, and throughput of a
// 10 MB JSON array streamed and split into its elements. Each benchmark
// measures both in the same run and reports the ratio connection/raw.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <memory>

#include "bench/rounds.h"
#include "platform/httpclient/testing/fake_peer.h"
#include "platform/httpclient/transport.h"
#include "quorvex/v2/connection/array.h"
#include "quorvex/v2/connection/call.h"
#include "quorvex/v2/connection/maglev.h"
#include "quorvex/v2/sorveldb/shared/response.h"

namespace vivodareze::quorvex::v2::connection {
namespace {

using httpclient::testing::Answer;
using httpclient::testing::FakePeer;

// The array is built to at least this size before its closing bracket, and a streamed run that
// counts fewer bytes is reported as short.
constexpr size_t kArrayBytes = 10 << 20;

// Both sides of each comparison share one peer and one transport, so the ratio shows the cost of
// the connection layer and not of a second connection pool.
struct Fixture {
  std::unique_ptr<FakePeer> peer;
  std::shared_ptr<httpclient::Transport> transport;
  std::shared_ptr<Connection> conn;
  std::string element;
  Fixture() {
    peer = std::move(*FakePeer::Start());
    peer->On("GET", "/_api/version", Answer::JSON(200, R"({"server":"sorvel","version":"3.11.4"})"));
    element = R"({"_key":"k1","_rev":"_abc","value":")" + std::string(200, 'v') + R"(","n":1.50})";
    std::string array = "[";
    // Each 247-byte element takes 248 bytes with its comma or the opening bracket, so the loop
    // stops at 42282 elements and 10485936 bytes, just past the 10485760 asked for.
    while (array.size() < kArrayBytes) {
      if (array.size() > 1) array += ',';
      array += element;
    }
    array += "]";
    Answer big;
    big.headers = {{"Content-Type", "application/json"}};
    // The handler below copies the answer for each request; behind a shared pointer the 10 MB text
    // is not copied with it.
    auto shared = std::make_shared<std::string>(std::move(array));
    big.stream = [shared, off = size_t{0}](std::string& piece) mutable {
      // Returning false marks this piece as the last one, not as an empty end marker: the 10485937
      // bytes go out as 40 full pieces and a final one of 177 bytes.
      piece = shared->substr(off, 256 * 1024);
      off += piece.size();
      if (off >= shared->size()) {
        off = 0;  // the next request starts over
        return false;
      }
      return true;
    };
    peer->Handle("GET", "/_api/array", [big](const httpclient::testing::Recorded&) {
      Answer a = big;
      return a;
    });
    transport = *httpclient::Transport::New({});
    auto endpoints = *NewMaglevHashEndpoints({peer->URL()}, RequestDBNameValueExtractor);
    conn = *NewHttpConnection({.Endpoint = endpoints, .Transport = transport});
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

bool RawGet(Fixture& f) {
  httpclient::Request req;
  req.url = f.peer->URL() + "/_api/version";
  req.headers = {{"Accept", "application/json"}};
  auto r = f.transport->Do(Context::Background(), req);
  return r && r->status == 200;
}

bool ConnGet(Fixture& f) {
  sorveldb::shared::Response reply;
  auto r = CallGet(Context::Background(), *f.conn, "_api/version", Into(reply));
  return r && r->Code() == 200;
}

// Counts body bytes without looking at them. A failed request counts as 0 and a broken read ends
// the loop early, so both show up as a short array in the caller.
size_t RawArray(Fixture& f) {
  httpclient::Request req;
  req.url = f.peer->URL() + "/_api/array";
  auto r = f.transport->Stream(Context::Background(), req);
  size_t bytes = 0;
  if (!r) return 0;
  while (auto piece = r->body->ReadChunk()) bytes += piece->size();
  return bytes;
}

size_t ConnArray(Fixture& f) {
  // Stream is called directly here, without a call function, so the global settings are applied to
  // the request by hand.
  auto req = *f.conn->NewRequest("GET", {"_api", "array"});
  (void)GlobalSettings(Context::Background())(*req);
  auto reply = f.conn->Stream(Context::Background(), *req);
  if (!reply) return 0;
  Array array;
  // The array pulls its pieces through this borrowed pointer, so the reply has to outlive the
  // reading loop.
  auto* body = reply->body.get();
  if (!array.FromStream([body] { return body->ReadChunk(); })) return 0;
  size_t bytes = 0;
  while (array.More()) {
    auto raw = array.NextRaw();
    if (!raw) return 0;
    // The extra byte stands for the separator after the element. The sum is the served size less
    // one bracket, 10485936, which still passes the kArrayBytes check.
    bytes += raw->size() + 1;
  }
  return bytes;
}

void BM_SmallGet(benchmark::State& state) {
  Fixture& f = Shared();
  const bool raw = state.range(0) == 0;
  for (auto _ : state) {
    if (!(raw ? RawGet(f) : ConnGet(f))) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(raw ? "raw HTTP client" : "connection");
  if (!raw) {
    // Both sides run the same number of rounds, so raw time over connection time is the ratio of
    // their rates: 0.9 s against 1.0 s gives 0.9.
    double raw_s = bench::SecondsFor(500, [&] { RawGet(f); });
    double conn_s = bench::SecondsFor(500, [&] { ConnGet(f); });
    state.counters["rps_ratio_to_raw"] = raw_s / conn_s;
  }
}
// Wall-clock time is used because much of a request is spent waiting for the peer, which the CPU
// time of this thread would not show.
BENCHMARK(BM_SmallGet)->Arg(0)->Arg(1)->UseRealTime();

void BM_StreamedArray10MB(benchmark::State& state) {
  Fixture& f = Shared();
  const bool raw = state.range(0) == 0;
  size_t bytes = 0;
  for (auto _ : state) {
    size_t n = raw ? RawArray(f) : ConnArray(f);
    if (n < kArrayBytes) state.SkipWithError("short array");
    bytes += n;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetLabel(raw ? "raw HTTP client" : "connection + Array");
  if (!raw) {
    double raw_s = bench::SecondsFor(5, [&] { RawArray(f); });
    double conn_s = bench::SecondsFor(5, [&] { ConnArray(f); });
    state.counters["throughput_ratio_to_raw"] = raw_s / conn_s;
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // Linux reports ru_maxrss in KiB. It is the peak of the whole process, so it includes the
    // peer's own copy of the array and the earlier runs.
    state.counters["peak_rss_MiB"] = static_cast<double>(u.ru_maxrss) / 1024;
  }
}
BENCHMARK(BM_StreamedArray10MB)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vivodareze::quorvex::v2::connection

BENCHMARK_MAIN();
