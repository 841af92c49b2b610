#include "cluster-emulator/load.h"

#include <thread>

#include <fmt/format.h>

#include "platform/httpclient/transport.h"
#include "platform/json/writer.h"

namespace vivodareze::emulator {
namespace {

class Client {
 public:
  Client(std::shared_ptr<httpclient::Transport> t, const LoadOptions& o) : t_(std::move(t)), o_(o) {}

  Result<httpclient::Response> Do(const Context& ctx, const std::string& method, const std::string& path, std::string body) {
    httpclient::Request req;
    req.method = method;
    req.url = o_.endpoints[next_++ % o_.endpoints.size()] + "/_db/" + o_.database + path;
    if (!o_.authorization.empty()) req.headers.push_back({"Authorization", o_.authorization});
    req.headers.push_back({"Content-Type", "application/json"});
    if (!body.empty()) req.body = std::make_shared<const std::string>(std::move(body));
    return t_->Do(ctx, req);
  }

 private:
  std::shared_ptr<httpclient::Transport> t_;
  const LoadOptions& o_;
  size_t next_ = 0;
};

std::string Documents(uint64_t first, int count, const std::string& filler, uint64_t round) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += fmt::format(R"({{"_key":"load-{}","round":{},"value":{},"filler":"{}"}})", first + i, round, first + i, filler);
  }
  return out + "]";
}

std::string Keys(uint64_t first, int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += fmt::format(R"({}"load-{}")", i > 0 ? "," : "", first + i);
  return out + "]";
}

}  // namespace

Result<LoadStats> RunLoad(const Context& ctx, const LoadOptions& o, const std::function<void(const LoadStats&)>& progress) {
  if (o.endpoints.empty()) return Failure(New("no endpoints"));
  if (o.collections.empty()) return Failure(New("no collections"));
  if (o.batch < 1 || o.document_bytes < 0 || o.rate < 0) return Failure(New("batch, document size and rate must not be negative"));
  if (o.inserts + o.replaces + o.removes <= 0) return Failure(New("the operation mix is empty"));
  httpclient::TransportOptions t;
  t.connect_timeout = std::chrono::seconds(10);
  auto transport = httpclient::Transport::New(t);
  if (!transport) return Failure(transport.error());
  Client client(*transport, o);
  if (o.create) {
    for (const auto& c : o.collections) {
      auto r = client.Do(ctx, "POST", "/_api/collection", R"({"name":")" + c + R"(","numberOfShards":3})");
      if (!r) return Failure(Wrapf(r.error(), "creating collection {}", c));
      if (r->status != 200 && r->status != 409) {
        return Failure(Errorf("creating collection {}: status {}: {}", c, r->status, r->body));
      }
    }
  }
  std::string filler(static_cast<size_t>(o.document_bytes), 'x');
  // Per collection: keys [low, high) exist.
  std::vector<std::pair<uint64_t, uint64_t>> live(o.collections.size(), {0, 0});
  LoadStats stats;
  auto start = std::chrono::steady_clock::now();
  auto last_report = start;
  uint64_t step = 0;
  int mix = o.inserts + o.replaces + o.removes;
  while (!ctx.IsDone()) {
    auto now = std::chrono::steady_clock::now();
    if (o.duration > Duration::zero() && now - start >= o.duration) break;
    if (o.max_requests > 0 && step >= o.max_requests) break;
    size_t ci = step % o.collections.size();
    const std::string& coll = o.collections[ci];
    auto& [low, high] = live[ci];
    int slot = static_cast<int>((step / o.collections.size()) % mix);
    uint64_t n = static_cast<uint64_t>(o.batch);
    Result<httpclient::Response> r;
    uint64_t* counter = nullptr;
    if (slot < o.inserts || high - low < n) {
      r = client.Do(ctx, "POST", "/_api/document/" + coll, Documents(high, o.batch, filler, step));
      if (r && r->status < 300) high += n;
      counter = &stats.inserted;
    } else if (slot < o.inserts + o.replaces) {
      uint64_t first = low + (step * 7919) % (high - low - n + 1);
      r = client.Do(ctx, "POST", "/_api/document/" + coll + "?overwrite=true", Documents(first, o.batch, filler, step));
      counter = &stats.replaced;
    } else {
      r = client.Do(ctx, "DELETE", "/_api/document/" + coll, Keys(low, o.batch));
      if (r && r->status < 300) low += n;
      counter = &stats.removed;
    }
    if (!r) {
      if (ctx.IsDone()) break;
      ++stats.failed_requests;
    } else if (r->status >= 300) {
      ++stats.failed_requests;
    } else {
      *counter += n;
    }
    ++step;
    now = std::chrono::steady_clock::now();
    stats.seconds = std::chrono::duration<double>(now - start).count();
    if (progress && now - last_report >= std::chrono::seconds(1)) {
      progress(stats);
      last_report = now;
    }
    if (o.rate > 0) {
      // Pace by documents: the next batch starts when the rate allows it.
      auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(static_cast<double>(stats.documents() + stats.failed_requests * n) / o.rate));
      while (!ctx.IsDone() && std::chrono::steady_clock::now() < due) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(due - std::chrono::steady_clock::now(),
                                                                                  std::chrono::milliseconds(50)));
      }
    }
  }
  stats.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return stats;
}

}  // namespace vivodareze::emulator
