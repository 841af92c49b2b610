/*
 * Carries out the replication API over one shared connection. CreateBatch starts a thread that
 * keeps extending the batch until it is closed, destroyed or its context ends. OpenKeyExchange
 * takes the batch's id and returns the id that KeyChunks, Keys and Documents need. Keys and
 * Documents read their JSON arrays through StreamArray, and WALTailEach feeds its body to a
 * WALEventReader, both under byte limits; the other calls go through CallWithChecks. The position
 * in the WAL comes from response headers, which are parsed before the first event is delivered.
 */
#include "pkg/sorveldb/replication.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "pkg/retry/retry.h"
#include "pkg/sorveldb/key_pair.h"
#include "pkg/sorveldb/path.h"
#include "pkg/sorveldb/wal_events.h"
#include "pkg/trigger/wait.h"
#include "platform/json/binding.h"
#include "platform/url/escape.h"
#include "quorvex/v2/connection/array.h"
#include "quorvex/v2/connection/call.h"
#include "quorvex/v2/connection/stream_call.h"
#include "quorvex/v2/sorveldb/shared/response.h"

namespace vivodareze::sorveldb {

namespace conn = ::vivodareze::quorvex::v2::connection;

// The bindings for the types that KeyChunks, OpenKeyExchange and GetChecksum read their answers
// into.
VZ_JSON_DECLARE(KeysChunk)
VZ_JSON_DEFINE(KeysChunk)
VZ_JSON_DECLARE(KeysMetadata)
VZ_JSON_DEFINE(KeysMetadata)
VZ_JSON_DECLARE(ShardChecksum)
VZ_JSON_DEFINE(ShardChecksum)

const Error ErrBatchClosed = Sentinel("Batch already closed");

namespace {

std::string Num(int64_t n) { return std::to_string(n); }

// The largest document assumed when the configuration names none.
constexpr size_t kDefaultMaxDocumentBytes = size_t{64} << 20;
// One key/revision pair: a key has at most 254 bytes, six times that when
// every byte comes escaped, and a revision a few dozen.
constexpr size_t kMaxKeyPairBytes = 2048;
// Room for the separators and blanks between the elements of an answer.
constexpr size_t kArrayFramingBytes = size_t{64} << 10;

// Whole seconds of a duration, fraction cut off.
int64_t WholeSeconds(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// ---- the batch ------------------------------------------------------------

// What the batch shares with its keep-alive thread, which must not keep the
// batch object itself alive.
struct BatchState {
  // Shared with the replication object, so the connection stays usable for a batch that outlives
  // it.
  std::shared_ptr<conn::Connection> conn;
  std::string id;
  Tick last_tick;
  int64_t server_id = 0;
  std::string database;
  // 0 while open, 1 once Close has begun, and never reset. It is atomic because the keep-alive
  // thread reads it while Close sets it from another thread.
  std::atomic<int32_t> closed{0};

  Result<void> Extend(const Context& ctx, Duration ttl) {
    // Called by the keep-alive thread as well as by users of the batch. WithStack keeps the
    // sentinel recognisable to Is, which KeepAlive relies on to end.
    if (closed.load() != 0) return Failure(WithStack(ErrBatchClosed));
    // Doubled braces are fmt's escape for literal ones. A ttl of 2500 ms is sent as {"ttl":2}.
    std::string body = fmt::format(R"({{"ttl":{}}})", WholeSeconds(ttl));
    auto r = conn::CallWithChecks(ctx, *conn, "PUT", DBAPIPath(database, {"replication", "batch", url::PathName(id)}),
                                  conn::Target{}, {204},
                                  {conn::WithQuery("serverId", Num(server_id)),
                                   conn::WithBody(conn::BodyValue::RawJSON(body))});
    if (!r) return Failure(Wrap(r.error(), "failed to extend batch ttl"));
    return Ok();
  }

  // Does not look at the closed flag, since Close has already set it by the time this runs.
  Result<void> Delete(const Context& ctx) {
    auto r = conn::CallWithChecks(ctx, *conn, "DELETE", DBAPIPath(database, {"replication", "batch", url::PathName(id)}),
                                  conn::Target{}, {204}, {});
    if (!r) return Failure(Wrap(r.error(), "failed to delete batch"));
    return Ok();
  }
};

// The first extension is sent at once, without waiting for part of the ttl to pass.
void KeepAlive(const Context& ctx, const std::shared_ptr<BatchState>& state, Duration ttl) {
  while (true) {
    auto r = state->Extend(ctx, ttl);
    Duration pause = std::chrono::seconds(1);
    if (r) {
      // A ttl of 60 seconds is renewed every 20, which leaves time for retries, one second apart,
      // before the batch would expire.
      pause = ttl / 3;
    } else if (Is(r.error(), ErrBatchClosed)) {
      // Only a closed batch ends the loop here. Any other error is taken as passing and tried
      // again after the short pause.
      return;
    }
    // The wait also ends when the context does, so the destructor need not sit out a long pause.
    if (trigger::WaitWithContext(ctx, pause) == trigger::Action::ContextDone) return;
  }
}

class replicationBatch final : public Batch {
 public:
  replicationBatch(std::shared_ptr<BatchState> state, const Context& ctx, Duration ttl)
      : state_(std::move(state)), scope_(WithCancel(ctx)) {
    // The keep-alive runs under the creator's context; the batch ends it
    // when it goes away, so no thread outlives its owner.
    keep_alive_ = std::jthread([state = state_, c = scope_.ctx(), ttl] { KeepAlive(c, state, ttl); });
  }
  ~replicationBatch() override {
    // Cancel has to come before join: with the batch still open, the loop ends only through its
    // context. Nothing is deleted on the server here; that takes a call to Close.
    scope_.Cancel();
    if (keep_alive_.joinable()) keep_alive_.join();
  }

  std::string BatchID() const override { return state_->id; }
  Tick LastTick() const override { return state_->last_tick; }
  Result<void> Extend(const Context& ctx, Duration ttl) override { return state_->Extend(ctx, ttl); }

  Result<void> Close(const Context& ctx) override {
    std::optional<CancelScope> fresh;
    const Context* use = &ctx;
    // A caller that is shutting down often arrives with a context already done, under which the
    // delete could not be sent. A fresh one of five seconds gives it a chance. It is held in
    // `fresh` because `use` points into it until the retries are over.
    if (ctx.IsDone()) {
      fresh.emplace(WithTimeout(Context::Background(), std::chrono::seconds(5)));
      use = &fresh->ctx();
    }
    int32_t open = 0;
    // Only the first call gets past this exchange; later ones return Ok without a request,
    // whatever became of the delete. Setting the flag before deleting makes the keep-alive stop at
    // its next round.
    if (!state_->closed.compare_exchange_strong(open, 1)) return Ok();
    auto state = state_;
    return retry::RetryWithContext(
        *use, [state](const Context& c) { return state->Delete(c); }, std::chrono::seconds(60), {1});
  }

 private:
  std::shared_ptr<BatchState> state_;
  CancelScope scope_;
  std::jthread keep_alive_;
};

// ---- follow headers -------------------------------------------------------

std::optional<bool> ParseBool(const std::string& v) {
  // Only these exact spellings count. "yes", "tRUE" and the empty string give no value, which the
  // caller turns into an error or handles beforehand.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

constexpr std::string_view kLastScanned = "x-sorvel-replication-lastscanned";
constexpr std::string_view kCheckMore = "x-sorvel-replication-checkmore";
constexpr std::string_view kFromPresent = "x-sorvel-replication-frompresent";

Error HeaderError(std::string_view name, const std::string& value) {
  return Errorf("failed to parse '{}' header with value of \"{}\"", name, value);
}

// ---- the replication API --------------------------------------------------

class replication final : public Replication {
 public:
  // Only a configured document size is doubled: 16 MiB allows elements of 32 MiB, while zero or
  // less gives the default of 64 MiB as it stands.
  replication(std::shared_ptr<conn::Connection> c, ReplicationLimits limits)
      : conn_(std::move(c)),
        max_document_bytes_(limits.max_document_bytes > 0 ? 2 * static_cast<size_t>(limits.max_document_bytes)
                                                           : kDefaultMaxDocumentBytes),
        max_inventory_bytes_(InventoryAnswerLimit(limits.max_inventory_bytes)) {}

  Result<std::shared_ptr<Batch>> CreateBatch(const Context& ctx, const std::string& database, int64_t server_id,
                                             Duration ttl) override {
    struct Answer {
      std::string ID;
      std::string LastTick;
      static constexpr auto Fields() {
        return record::Table(record::MakeField("id", &Answer::ID),
                             record::MakeField("lastTick", &Answer::LastTick, record::kOmitEmpty));
      }
    } answer;
    // Unlike Extend, this passes the ttl on as fractional seconds.
    std::string body = fmt::format(R"({{"ttl":{}}})", conn::FormatSeconds(Seconds(ttl)));
    auto r = conn::CallWithChecks(
        ctx, *conn_, "POST", DBAPIPath(database, {"replication", "batch"}),
        conn::Target{[&](std::string_view json) { return json::Read(json, answer); }}, {200},
        {conn::WithQuery("serverId", Num(server_id)), conn::WithBody(conn::BodyValue::RawJSON(body))});
    if (!r) return Failure(Wrapf(r.error(), "could not create batch for db {}, serverId {}", database, server_id));
    // Built only after the server has answered, so a failed creation starts no keep-alive thread.
    auto state = std::make_shared<BatchState>();
    state->conn = conn_;
    state->id = answer.ID;
    state->last_tick = Tick(answer.LastTick);
    state->server_id = server_id;
    state->database = database;
    // The keep-alive runs under this call's context. A caller passing a short-lived one gets a
    // batch that is no longer extended once that context ends.
    return std::shared_ptr<Batch>(std::make_shared<replicationBatch>(state, ctx, ttl));
  }

  Result<std::string> DatabaseInventoryEx(const Context& ctx, const std::string& database) override {
    std::string text;
    auto r = conn::CallWithChecks(ctx, *conn_, "GET", DBAPIPath(database, {"replication", "inventory"}),
                                  conn::IntoRawJSON(text), {200}, {WithAnswerCap(max_inventory_bytes_)});
    if (!r) return Failure(Wrap(r.error(), "CallGet failed"));
    return text;
  }

  Result<std::vector<std::string>> Documents(const Context& ctx, const std::string& database,
                                             const std::string& keys_id, int chunk_size, const std::string& low,
                                             int chunk, const std::vector<int>& positions, int offset) override {
    // Positions 0, 2 and 5 become the body [0,2,5]; none at all gives [].
    std::string body = "[";
    for (size_t i = 0; i < positions.size(); i++) {
      if (i) body += ',';
      body += std::to_string(positions[i]);
    }
    body += "]";
    conn::Modifiers mods = {conn::WithQuery("type", "docs"), conn::WithQuery("chunkSize", Num(chunk_size)),
                            conn::WithQuery("low", low), conn::WithQuery("chunk", Num(chunk))};
    // A negative offset is left out of the query, which asks for the documents from the first
    // position on.
    if (offset >= 0) mods.push_back(conn::WithQuery("offset", Num(offset)));
    mods.push_back(conn::WithBody(conn::BodyValue::RawJSON(body)));
    mods.push_back(conn::GlobalSettings(ctx));
    auto req = conn_->NewRequest("PUT", {KeysPath(database, keys_id)});
    if (!req) return Failure(Wrap(req.error(), "CallPut failed"));
    for (const auto& m : mods) {
      if (auto r = m(**req); !r) return Failure(Wrap(r.error(), "CallPut failed"));
    }
    // The answer is read element by element as it arrives; each document is
    // kept as the bytes received (positions before the offset come as null).
    std::vector<std::string> docs;
    // One element is allowed per position. The entries ahead of the offset are kept as well, so
    // the index of a document matches the index of its position, which DocumentsByOffset counts
    // on.
    auto read = StreamArray(ctx, **req, 200, positions.size(), max_document_bytes_, [&](std::string raw) {
      docs.push_back(std::move(raw));
      return Ok();
    });
    if (!read) return Failure(Wrap(read.error(), "CallPut failed"));
    return docs;
  }

  Result<ShardChecksum> GetChecksum(const Context& ctx, const std::string& database, const std::string& shard) override {
    ShardChecksum out;
    auto r = conn::CallWithChecks(ctx, *conn_, "GET", DBAPIPath(database, {"collection", url::PathName(shard), "checksum"}),
                                  conn::Into(out), {200}, {conn::WithQuery("withRevisions", "true")});
    if (!r) return Failure(Wrap(r.error(), "CallGet failed"));
    return out;
  }

  Result<KeysChunkList> KeyChunks(const Context& ctx, const std::string& database, const std::string& keys_id,
                                  int chunk_size) override {
    std::vector<KeysChunk> chunks;
    auto r = conn::CallWithChecks(ctx, *conn_, "GET", KeysPath(database, keys_id),
                                  conn::Target{[&](std::string_view json) { return json::Read(json, chunks); }}, {200},
                                  {conn::WithQuery("chunkSize", Num(chunk_size))});
    if (!r) return Failure(Wrap(r.error(), "CallGet failed"));
    return KeysChunkList(chunks.begin(), chunks.end());
  }

  Result<std::vector<std::vector<std::string>>> Keys(const Context& ctx, const std::string& database,
                                                     const std::string& keys_id, int chunk_size,
                                                     const std::string& low, int chunk) override {
    auto req = conn_->NewRequest("PUT", {KeysPath(database, keys_id)});
    if (!req) return Failure(Wrap(req.error(), "CallPut failed"));
    conn::Modifiers mods = {conn::WithQuery("type", "keys"), conn::WithQuery("chunkSize", Num(chunk_size)),
                            conn::WithQuery("low", low), conn::WithQuery("chunk", Num(chunk)),
                            conn::GlobalSettings(ctx)};
    for (const auto& m : mods) {
      if (auto r = m(**req); !r) return Failure(Wrap(r.error(), "CallPut failed"));
    }
    // A chunk holds at most chunk_size keys; the pairs are read one by one.
    std::vector<std::vector<std::string>> keys;
    // A negative chunk size is raised to 0 before the cast, as -1 would turn into the largest
    // size_t and lift the limit on elements.
    auto read = StreamArray(ctx, **req, 200, static_cast<size_t>(std::max(chunk_size, 0)), kMaxKeyPairBytes,
                            [&](std::string raw) -> Result<void> {
      auto pair = ReadKeyPair(raw);
      // One unreadable pair fails the whole call, so a caller never gets a list with gaps.
      if (!pair) return Failure(pair.error());
      keys.push_back(std::move(*pair));
      return Ok();
    });
    if (!read) return Failure(Wrap(read.error(), "CallPut failed"));
    return keys;
  }

  Result<KeysMetadata> OpenKeyExchange(const Context& ctx, const std::string& database, const std::string& collection,
                                       const std::string& batch_id) override {
    KeysMetadata out;
    auto r = conn::CallWithChecks(ctx, *conn_, "POST", DBAPIPath(database, {"replication", "keys"}), conn::Into(out),
                                  {200}, {conn::WithQuery("collection", collection), conn::WithQuery("batchId", batch_id)});
    if (!r) return Failure(Wrap(r.error(), "CallPost failed"));
    return out;
  }

  Result<WALTailResult> WALTail(const Context& ctx, int64_t server_id, const std::string& database, const Tick& from,
                                const Tick& last_scanned, int chunk_size) override {
    WALTailResult out;
    // Collects the events of WALTailEach in memory. If the stream fails midway, those gathered so
    // far are dropped and only the error is returned.
    auto headers = WALTailEach(ctx, server_id, database, from, last_scanned, chunk_size, [&](LoggerEvent&& e) {
      out.Events.push_back(std::move(e));
      return Ok();
    });
    if (!headers) return Failure(headers.error());
    out.Headers = *headers;
    return out;
  }

  // Events reach on_event while the body is still arriving, so a call that fails later may already
  // have delivered some. The returned headers belong to the whole answer.
  Result<WALTailHeaders> WALTailEach(const Context& ctx, int64_t server_id, const std::string& database,
                                     const Tick& from, const Tick& last_scanned, int chunk_size,
                                     const EventCallback& on_event) override {
    auto req = conn_->NewRequest("GET", {DBAPIPath(database, {"wal", "tail"})});
    if (!req) return Failure(Wrap(req.error(), "NewRequest failed"));
    conn::Request& request = **req;
    // Empty ticks and a chunk size of 0 are left out of the query rather than sent as blank
    // values.
    if (!from.empty()) request.AddQuery("from", from.String());
    if (!last_scanned.empty()) request.AddQuery("lastScanned", last_scanned.String());
    if (chunk_size != 0) request.AddQuery("chunkSize", Num(chunk_size));
    request.AddQuery("serverId", Num(server_id));
    if (auto r = conn::GlobalSettings(ctx)(request); !r) return Failure(Wrap(r.error(), "NewRequest failed"));
    auto reply = conn::StreamCall(ctx, *conn_, request, {200, 204});
    if (!reply) return Failure(reply.error());
    httpclient::Body& body = *reply->body;
    // The body is closed on every way out, read to its end or not.
    Defer close([&body] { body.Close(); });
    const conn::Response& resp = reply->response;
    // Parsed before the body is touched, so an answer with unusable headers fails without
    // delivering an event.
    auto headers = getLoggerFollowHeaders(resp);
    if (!headers) return Failure(Wrap(headers.error(), "getLoggerFollowHeaders failed"));
    // Status 204 carries no events, but its headers still tell the caller how far the server has
    // scanned.
    if (resp.Code() == 204) return *headers;
    const int64_t limit = WALTailAnswerLimit(chunk_size);
    WALEventReader reader(static_cast<size_t>(limit));
    int64_t read = 0;
    while (true) {
      auto piece = body.ReadChunk();
      if (!piece) {
        // The end of the body is the only error that counts as success; any other means the stream
        // broke off.
        if (Is(piece.error(), ErrEOF)) break;
        return Failure(Wrap(piece.error(), "Decode failed"));
      }
      read += static_cast<int64_t>(piece->size());
      // Checked before the piece is fed, so no event from beyond the limit is delivered. An answer
      // of exactly the limit passes.
      if (read > limit) {
        return Failure(Errorf("WAL tail answer longer than {} bytes (chunk size {}): the server does not keep to the "
                              "chunk size",
                              limit, chunk_size));
      }
      if (auto r = reader.Feed(*piece, on_event); !r) return Failure(Wrap(r.error(), "Decode failed"));
    }
    // Needed after the last piece: an error found only at the end of the input must still fail the
    // call.
    if (auto r = reader.Finish(); !r) return Failure(Wrap(r.error(), "Decode failed"));
    return *headers;
  }

 private:
  // Sends the request and reads the answer, a JSON array, element by element
  // from the open body. Another status than `want` becomes a SorvelError.
  // At most `max_elements` elements of at most `max_element_bytes` each are
  // read, and no more bytes than they can fill; a server sending more fails
  // the call before the excess is held.
  Result<void> StreamArray(const Context& ctx, conn::Request& request, int want, size_t max_elements,
                           size_t max_element_bytes, const std::function<Result<void>(std::string)>& on_element) {
    auto reply = conn::StreamCall(ctx, *conn_, request, {want});
    if (!reply) return Failure(reply.error());
    httpclient::Body& body = *reply->body;
    Defer close([&body] { body.Close(); });
    // For Keys with a chunk size of 1000 this is 1000 * (2048 + 2) + 65536 = 2115536 bytes. With
    // no elements allowed, only the framing room remains.
    const size_t max_bytes = max_elements * (max_element_bytes + 2) + kArrayFramingBytes;
    size_t read = 0;
    conn::Array array;
    array.SetMaxElementBytes(max_element_bytes);
    // Pulled by the array whenever it needs more input. The count covers all bytes of the body, so
    // blanks between elements cannot grow without bound.
    auto source = [&]() -> Result<std::string> {
      auto piece = body.ReadChunk();
      // The end of the body is passed on as an error too; the array has to tell it from a real
      // failure.
      if (!piece) return piece;
      read += piece->size();
      if (read > max_bytes) return Failure(Errorf("answer longer than {} bytes", max_bytes));
      return piece;
    };
    if (auto r = array.FromStream(source); !r) return Failure(r.error());
    size_t count = 0;
    while (array.More()) {
      // Counted before the element is taken: with a maximum of 2, the third fails the call without
      // being read.
      if (++count > max_elements) return Failure(Errorf("answer holds more than {} elements", max_elements));
      auto raw = array.NextRaw();
      if (!raw) return Failure(raw.error());
      // An error from the callback ends the reading at once, and the deferred close releases the
      // body.
      VZ_TRY(on_element(std::move(*raw)));
    }
    // A stream that broke off is no complete answer.
    if (Error err = array.Err()) return Failure(err);
    return Ok();
  }

  // The path shared by KeyChunks, Keys and Documents. The id is escaped so that it stays one path
  // segment.
  static std::string KeysPath(const std::string& database, const std::string& keys_id) {
    return DBAPIPath(database, {"replication", "keys", url::PathName(keys_id)});
  }

  std::shared_ptr<conn::Connection> conn_;
  // The bound on one element: twice the configured document size, as a
  // document's JSON text may be longer than the form the server measures.
  const size_t max_document_bytes_;
  const int64_t max_inventory_bytes_;
};

}  // namespace

// The last scanned tick and the from-present flag are required, while a missing check-more header
// leaves CheckMore at its default.
Result<WALTailHeaders> getLoggerFollowHeaders(const quorvex::v2::connection::Response& response) {
  WALTailHeaders h;
  std::string scanned = response.Header(kLastScanned);
  auto [p, ec] = std::from_chars(scanned.data(), scanned.data() + scanned.size(), h.LastScanned, 10);
  // from_chars skips no blanks and stops at the first character that is not a digit. Comparing p
  // with the end therefore refuses "12x", which would otherwise pass as 12.
  if (scanned.empty() || ec != std::errc() || p != scanned.data() + scanned.size()) {
    return Failure(HeaderError(kLastScanned, scanned));
  }
  std::string more = response.Header(kCheckMore);
  if (!more.empty()) {
    auto v = ParseBool(more);
    if (!v) return Failure(HeaderError(kCheckMore, more));
    h.CheckMore = *v;
  }
  std::string present = response.Header(kFromPresent);
  // There is no test for an empty value as above: ParseBool gives nothing for it, so a missing
  // header ends in the error.
  auto v = ParseBool(present);
  if (!v) return Failure(HeaderError(kFromPresent, present));
  h.FromPresent = *v;
  return h;
}

// WALTailEach uses the result both as the size given to its event reader and as the bound on the
// whole body.
int64_t WALTailAnswerLimit(int chunk_size) {
  // The margin covers the event that passes the size and the answer's framing.
  if (chunk_size <= 0) return kDefaultWALTailAnswerBytes;
  // Widened before doubling, since twice a large int would overflow 32 bits. A chunk size of
  // 1048576 gives 2097152 + 65536 = 2162688 bytes.
  return 2 * int64_t{chunk_size} + (int64_t{64} << 10);
}

int64_t InventoryAnswerLimit(int64_t max_inventory_bytes) {
  // Zero and negative values both mean "not configured" and fall back to the default.
  return max_inventory_bytes > 0 ? max_inventory_bytes : kInventoryAnswerBytes;
}

conn::RequestModifier WithAnswerCap(int64_t max_bytes) {
  // The limit is captured by value, so the modifier can be applied after this function has
  // returned.
  return [max_bytes](conn::Request& r) -> Result<void> {
    r.SetMaxAnswerBytes(max_bytes);
    return Ok();
  };
}

std::shared_ptr<Replication> NewReplication(std::shared_ptr<quorvex::v2::connection::Connection> c,
                                            ReplicationLimits limits) {
  return std::make_shared<replication>(std::move(c), limits);
}

}  // namespace vivodareze::sorveldb
