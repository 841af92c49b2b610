/*
 * Sends bulk writes to a list of collections, one batch at a time on the calling thread, until the
 * context ends or a time or request limit is reached. RunLoad derives the collection, the
 * operation and the keys from a step counter and from one Live range per collection. Documents or
 * Keys renders the body, Client sends it, and Read turns the answer into Outcomes, which update
 * both the statistics and the Live range. The ranges start empty and are not read back from the
 * cluster, so they reflect only what this run was told.
 */
#include "cluster-emulator/load.h"

#include <set>
#include <thread>

#include <fmt/format.h>

#include "platform/httpclient/transport.h"
#include "platform/json/value.h"

namespace vivodareze::emulator {
namespace {

// Keeps a reference to the options, so they must outlive it; RunLoad holds both for the whole run.
// The endpoint counter has no lock: one thread at a time may call Do.
class Client {
 public:
  Client(std::shared_ptr<httpclient::Transport> t, const LoadOptions& o) : t_(std::move(t)), o_(o) {}

  Result<httpclient::Response> Do(const Context& ctx, const std::string& method, const std::string& path, std::string body) {
    httpclient::Request req;
    req.method = method;
    // The counter advances with each request, collection checks included, so a retried batch goes
    // to the next endpoint when there are several. The modulo needs a non-empty list, which
    // RunLoad checks first.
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

std::string Key(std::string_view prefix, uint64_t n) { return fmt::format("{}{}", prefix, n); }

// Renders a JSON array in the order of the keys, which Read relies on to match results to
// documents. The round is the step number, so a replace writes a different value than the insert
// before it.
std::string Documents(std::string_view prefix, const std::vector<uint64_t>& keys, const std::string& filler, uint64_t round) {
  std::string out = "[";
  for (uint64_t k : keys) {
    // A length above 1 means that something already follows the opening bracket, so the first
    // element gets no comma.
    if (out.size() > 1) out += ',';
    out += fmt::format(R"({{"_key":"{}","round":{},"value":{},"filler":"{}"}})", Key(prefix, k), round, k, filler);
  }
  return out + "]";
}

std::string Keys(std::string_view prefix, const std::vector<uint64_t>& keys) {
  std::string out = "[";
  for (uint64_t k : keys) out += fmt::format(R"({}"{}")", out.size() > 1 ? "," : "", Key(prefix, k));
  return out + "]";
}

// The text of an error body ("errorMessage" and "errorNum"), or the body.
std::string ErrorText(std::string_view body) {
  auto v = json::Parse(body);
  const json::Value* message = v && v->kind() == json::Kind::kObject ? v->Find("errorMessage") : nullptr;
  if (message == nullptr || message->kind() != json::Kind::kString) {
    // Cut to 200 bytes so that a large answer does not flood the error text.
    return std::string(body.substr(0, 200));
  }
  const json::Value* num = v->Find("errorNum");
  return num != nullptr ? fmt::format("{} (error {})", message->string(), num->raw()) : message->string();
}

// What the cluster answered for each document of one bulk request.
struct Outcomes {
  // Per document, in the order sent: written, and whether it replaced one.
  std::vector<bool> ok, existed;
  bool answered = false;  // false: the request failed as a whole
  std::string first_error;
};

// Pairs result i with keys[i]. An absent answer and a status outside 200 to 299 both leave
// `answered` false, which makes RunLoad keep its range and use the same keys again; with
// `answered` true the range moves on.
Outcomes Read(const Result<httpclient::Response>& r, std::string_view prefix, const std::vector<uint64_t>& keys) {
  Outcomes out;
  out.ok.assign(keys.size(), false);
  out.existed.assign(keys.size(), false);
  if (!r) {
    out.first_error = r.error().Text();
    return out;
  }
  if (r->status < 200 || r->status >= 300) {
    out.first_error = fmt::format("status {}: {}", r->status, ErrorText(r->body));
    return out;
  }
  auto v = json::Parse(r->body);
  // The size check also guards the loop below, which indexes the items by key position.
  if (!v || v->kind() != json::Kind::kArray || v->items().size() != keys.size()) {
    // Some documents may have been written; which ones is not known, so none
    // is counted as written.
    out.answered = true;
    out.first_error = fmt::format("status {}: an answer that is no list of {} results: {}", r->status, keys.size(),
                                  r->body.substr(0, 200));
    return out;
  }
  out.answered = true;
  for (size_t i = 0; i < keys.size(); ++i) {
    const json::Value& item = v->items()[i];
    // An object without an "error" member counts as a success; an element that is no object counts
    // as a failure.
    const json::Value* error = item.kind() == json::Kind::kObject ? item.Find("error") : nullptr;
    if (item.kind() != json::Kind::kObject || (error != nullptr && error->boolean())) {
      // Only the first failing document is described; the others show up in the counts alone.
      if (out.first_error.empty()) out.first_error = fmt::format("document {}: {}", Key(prefix, keys[i]), ErrorText(item.raw()));
      continue;
    }
    out.ok[i] = true;
    // Used for replaces only: without an old revision, the document was created rather than
    // replaced.
    out.existed[i] = item.Find("_oldRev") != nullptr;
  }
  return out;
}

// The keys a collection holds as far as the load knows: [low, high) without
// the holes that inserts failed to fill.
struct Live {
  uint64_t low = 0, high = 0;
  std::set<uint64_t> missing;
};

Error CheckCollection(const Context& ctx, Client& client, const LoadOptions& o, const std::string& name) {
  if (o.create) {
    auto r = client.Do(ctx, "POST", "/_api/collection", R"({"name":")" + name + R"(","numberOfShards":3})");
    if (!r) return Wrapf(r.error(), "creating collection {}", name);
    // 409 is accepted as well as 200, so a load can start on collections that already exist.
    if (r->status != 200 && r->status != 409) {
      return Errorf("creating collection {}: status {}: {}", name, r->status, ErrorText(r->body));
    }
    return Error();
  }
  auto r = client.Do(ctx, "GET", "/_api/collection/" + name, "");
  if (!r) return Wrapf(r.error(), "looking up collection {}", name);
  if (r->status == 404) {
    return Errorf("collection {} not found in database {} ({}), and --no-create leaves it uncreated", name, o.database,
                  ErrorText(r->body));
  }
  if (r->status != 200) return Errorf("looking up collection {}: status {}: {}", name, r->status, ErrorText(r->body));
  return Error();
}

}  // namespace

Result<LoadStats> RunLoad(const Context& ctx, const LoadOptions& o, const std::function<void(const LoadStats&)>& progress) {
  if (o.endpoints.empty()) return Failure(New("no endpoints"));
  if (o.collections.empty()) return Failure(New("no collections"));
  if (o.batch < 1 || o.document_bytes < 0 || o.rate < 0) return Failure(New("batch, document size and rate must not be negative"));
  // The sum is the divisor of the slot computation below, so it must not be zero.
  if (o.inserts + o.replaces + o.removes <= 0) return Failure(New("the operation mix is empty"));
  httpclient::TransportOptions t;
  t.connect_timeout = std::chrono::seconds(10);
  auto transport = httpclient::Transport::New(t);
  if (!transport) return Failure(transport.error());
  Client client(*transport, o);
  // All collections are checked before the first document is sent and before the clock starts, so
  // this time is not part of the reported seconds.
  for (const auto& c : o.collections) {
    if (Error err = CheckCollection(ctx, client, o, c)) return Failure(std::move(err));
  }
  std::string filler(static_cast<size_t>(o.document_bytes), 'x');
  std::vector<Live> live(o.collections.size());
  LoadStats stats;
  auto start = std::chrono::steady_clock::now();
  auto last_report = start;
  uint64_t step = 0;
  int mix = o.inserts + o.replaces + o.removes;
  const uint64_t n = static_cast<uint64_t>(o.batch);
  while (!ctx.IsDone()) {
    auto now = std::chrono::steady_clock::now();
    if (o.duration > Duration::zero() && now - start >= o.duration) break;
    // `step` counts rounds of the loop, including a remove round that finds nothing but holes and
    // sends no request.
    if (o.max_requests > 0 && step >= o.max_requests) break;
    size_t ci = step % o.collections.size();
    const std::string& coll = o.collections[ci];
    Live& l = live[ci];
    // Each collection goes through the mix on its own. With two collections and a 6/3/1 mix, steps
    // 0 and 1 are slot 0 of the first and the second, steps 2 and 3 are slot 1; slots 0 to 5
    // insert, 6 to 8 replace and 9 removes.
    int slot = static_cast<int>((step / o.collections.size()) % mix);
    std::vector<uint64_t> keys;
    Result<httpclient::Response> r;
    enum { kInsert, kReplace, kRemove } op;
    // Falls back to an insert while the range holds fewer than n keys. This keeps the unsigned
    // subtraction in the replace branch from wrapping and keeps a remove from moving low past
    // high.
    if (slot < o.inserts || l.high - l.low < n) {
      op = kInsert;
      for (uint64_t k = l.high; k < l.high + n; ++k) keys.push_back(k);
      r = client.Do(ctx, "POST", "/_api/document/" + coll, Documents(o.key_prefix, keys, filler, step));
    } else if (slot < o.inserts + o.replaces) {
      // Replaces of keys whose insert failed create them: the answer tells
      // which (no "_oldRev"), and they count as inserted.
      op = kReplace;
      // Spreads the start over the range while the whole batch stays inside it. With low 0, high
      // 60 and n 10 there are 51 possible starts; step 12 gives 95028 % 51 = 15, so keys 15 to 24
      // are replaced.
      uint64_t first = l.low + (step * 7919) % (l.high - l.low - n + 1);
      for (uint64_t k = first; k < first + n; ++k) keys.push_back(k);
      r = client.Do(ctx, "POST", "/_api/document/" + coll + "?overwrite=true", Documents(o.key_prefix, keys, filler, step));
    } else {
      // The oldest keys go; holes left by failed inserts are not asked for.
      op = kRemove;
      for (uint64_t k = l.low; k < l.low + n; ++k) {
        if (!l.missing.contains(k)) keys.push_back(k);
      }
      if (!keys.empty()) r = client.Do(ctx, "DELETE", "/_api/document/" + coll, Keys(o.key_prefix, keys));
    }
    if (!keys.empty()) {
      // A request cut off by the end of the context is not counted as a failure.
      if (!r && ctx.IsDone()) break;
      Outcomes got = Read(r, o.key_prefix, keys);
      if (!got.answered) ++stats.failed_requests;
      for (size_t i = 0; i < keys.size(); ++i) {
        if (!got.ok[i]) {
          ++stats.failed;
          // Only an answered insert leaves holes: without an answer, high stays put and the same
          // keys are sent again. A failed replace changes nothing here, since it does not tell
          // whether the key exists.
          if (op == kInsert && got.answered) l.missing.insert(keys[i]);
        } else if (op == kInsert || (op == kReplace && !got.existed[i])) {
          ++stats.inserted;
          // A replace that created its document fills the hole, so a later remove asks for that
          // key again.
          l.missing.erase(keys[i]);
        } else if (op == kReplace) {
          ++stats.replaced;
        } else {
          ++stats.removed;
        }
      }
      if (stats.first_error.empty()) stats.first_error = got.first_error;
      // An insert the cluster answered moves on even when some of its
      // documents failed (they are holes now); one without an answer is
      // tried again with the same keys. Removes move on once answered: a
      // document that could not be removed stays where no later batch looks.
      if (op == kInsert && got.answered) l.high += n;
      if (op == kRemove && got.answered) {
        l.low += n;
        // Holes below low are not looked at again; dropping them keeps the set from growing for
        // the whole run.
        l.missing.erase(l.missing.begin(), l.missing.lower_bound(l.low));
      }
    } else {
      // The whole batch consisted of holes. The range must still move on, or later removes would
      // meet the same holes.
      l.low += n;
      l.missing.erase(l.missing.begin(), l.missing.lower_bound(l.low));
    }
    ++step;
    now = std::chrono::steady_clock::now();
    stats.seconds = std::chrono::duration<double>(now - start).count();
    // Checked once per round, so a slow request or a long pause delays the report. It runs on the
    // caller's thread.
    if (progress && now - last_report >= std::chrono::seconds(1)) {
      progress(stats);
      last_report = now;
    }
    // Failed documents count too, so a failing cluster is not hit at full speed. At 1000 per
    // second, 100 documents put the next batch at 0.1 s after the start. The time is measured from
    // the start, so batches after a slow spell follow without a pause until the rate is caught up.
    if (o.rate > 0) {
      // Pace by documents: the next batch starts when the rate allows it.
      auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(static_cast<double>(stats.documents() + stats.failed) / o.rate));
      // Sleeps at most 50 ms at a time, so the end of the context is noticed soon even when the
      // next batch is far off.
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
