#include "services/cluster/logger_monitor.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "pkg/sorveldb/errors.h"
#include "pkg/trigger/wait.h"
#include "services/cluster/errors.h"

namespace vivodareze::services::cluster {

namespace sdb = ::vivodareze::sorveldb;

const Error eventBatchesPublishTimeoutError = Sentinel("eventBatches publish timed out");

namespace {

constexpr Duration kInitialFetchTimeout = seconds(300);
// Time-outs double up to this: a server that never finishes an answer must not
// push the next try out of reach.
constexpr Duration kMaxFetchTimeout = seconds(1200);
constexpr Duration kMaxDelay = seconds(2);
constexpr Duration kPollDelay = seconds(2);
constexpr Duration kRetryDelay = seconds(1);
constexpr Duration kMoreDelay = Duration(1);
constexpr Duration kPublishTimeout = seconds(120);
constexpr Duration kStopPublishTimeout = seconds(30);
constexpr Duration kPreviousLoopPoll = milliseconds(500);
constexpr size_t kErrorQueueSize = 16;

// Whether `a` does not come after `b`; ticks that do not parse count as not.
bool NotAfter(const sdb::Tick& a, const sdb::Tick& b) {
  auto c = a.Compare(b);
  return c && *c >= 0;
}

// A tick as a number; empty when it does not parse.
std::optional<int64_t> TickValue(const sdb::Tick& t) {
  auto v = t.Parse();
  if (!v) return std::nullopt;
  return *v;
}

// NotAfter and its converse on ticks read once: a tick that does not parse
// is neither before nor after any other.
bool NotAfter(const std::optional<int64_t>& a, const std::optional<int64_t>& b) { return a && b && *a <= *b; }
bool After(const std::optional<int64_t>& a, const std::optional<int64_t>& b) { return a && b && *a > *b; }

// What one listener keeps of a fetch: the events from `first` on that `keep`
// admits.
struct Sieve {
  size_t first;
  const LoggerEventPredicate* keep;
  // Set at the first event refused; until then the kept events are a range.
  bool refused = false;
  std::vector<uint32_t> positions;
};

// Runs every sieve over the fetch in one pass, event after event, and hands
// each its view: a range while it admits every event (no list of positions
// is made), positions after the first it refuses. Each event is read once for
// all listeners: listener after listener, a fetch larger than the caches
// would be read from memory again for every one of them.
std::vector<LoggerEvents> KeptByEach(const std::shared_ptr<const LoggerEvents::Fetch>& fetch,
                                     std::vector<Sieve>& sieves) {
  const auto& events = *fetch;
  for (size_t i = 0; i < events.size(); ++i) {
    for (auto& s : sieves) {
      if (i < s.first) continue;
      const bool kept = (*s.keep)(events[i]);
      if (!s.refused) {
        if (kept) continue;
        s.refused = true;
        s.positions.reserve(i - s.first + (events.size() - i) / 2);
        for (size_t k = s.first; k < i; ++k) s.positions.push_back(static_cast<uint32_t>(k));
      } else if (kept) {
        s.positions.push_back(static_cast<uint32_t>(i));
      }
    }
  }
  std::vector<LoggerEvents> out;
  out.reserve(sieves.size());
  for (auto& s : sieves) {
    if (!s.refused) {
      out.emplace_back(fetch, std::min(s.first, events.size()), events.size() - std::min(s.first, events.size()));
    } else {
      out.emplace_back(fetch, std::move(s.positions));
    }
  }
  return out;
}

}  // namespace

LoggerEventPredicate CreateLoggerEventFilter(std::string database, std::string collection_id) {
  return [database = std::move(database), collection_id = std::move(collection_id)](const sorveldb_event& e) {
    if (e.DatabaseName != database || e.CollectionUID != collection_id) return false;
    return e.Type == 2004 || (e.Type >= 2300 && e.Type <= 2302);
  };
}

LoggerMonitor::LoggerMonitor(LoggerMonitorOptions options)
    : log_(options.log.With().Str("dbserver", options.dbserver).Str("database", options.database).Logger()),
      client_(std::move(options.wal)),
      clusterClient_(std::move(options.status)),
      chunkSize_(options.chunk_size),
      database_(std::move(options.database)),
      dbserverTracker_(options.tracker ? std::move(options.tracker) : sdb::NewDBServerTracker()),
      clock_(*options.clock) {
  fetch_timeout_ns_ = kInitialFetchTimeout.count();
}

LoggerMonitor::~LoggerMonitor() {
  std::vector<Loop> loops;
  {
    std::lock_guard lock(mu_);
    if (has_cancel_) cancel_();
    has_cancel_ = false;
    loops = std::move(loops_);
  }
  for (auto& l : loops) {
    if (l.thread.joinable()) l.thread.join();
  }
}

void LoggerMonitor::reapLoopsLocked() {
  std::erase_if(loops_, [](Loop& l) {
    if (!l.done->load()) return false;
    if (l.thread.joinable()) l.thread.join();
    return true;
  });
}

Result<void> LoggerMonitor::Listen(const Context& ctx, int64_t server_id, sdb::Tick from, LoggerEventPredicate filter,
                                   std::shared_ptr<LoggerEventBatchQueue> batches) {
  if (!filter) return Failure(New("filter must be provided to the logger monitor listener"));
  auto l = std::make_shared<Listener>();
  l->fromValue = TickValue(from);
  l->from = std::move(from);
  l->eventBatches = std::move(batches);
  l->errors = std::make_shared<Channel<Error>>(kErrorQueueSize);
  l->filter = std::move(filter);
  auto errors = l->errors;
  if (auto r = addListener(l, server_id); !r) {
    // Nothing registered: the queue stays the caller's to close.
    return Failure(Wrap(r.error(), "failed to add a new listener"));
  }
  auto got = errors->Recv(ctx);
  removeListener(l);
  switch (got.status) {
    case RecvStatus::kContextDone:
      return Failure(Wrap(ctx.Err(), "listener cancelled"));
    case RecvStatus::kValue:
      return Failure(Wrap(*got.value, "listener got error"));
    case RecvStatus::kClosed:
      break;
  }
  return Ok();
}

Result<void> LoggerMonitor::addListener(const std::shared_ptr<Listener>& l, int64_t server_id) {
  std::lock_guard lock(mu_);
  if (serverID_ == 0) serverID_ = server_id;
  if (serverID_ != server_id) {
    return Failure(Errorf("invalid serverID: required={}, got={}", serverID_, server_id));
  }
  listeners_.insert(l);
  if (has_cancel_) {
    listenerAdded_.Fire();
    return Ok();
  }
  reapLoopsLocked();
  // The loop belongs to the monitor, not to any caller.
  auto cc = WithCancel(Context::Background(clock_));
  cancel_ = cc.cancel;
  has_cancel_ = true;
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    loops_.push_back(Loop{std::thread([this, ctx = cc.ctx, done] {
                            run(ctx);
                            done->store(true);
                          }),
                          done});
  } catch (const std::exception& e) {
    listeners_.erase(l);
    cancel_();
    has_cancel_ = false;
    return Failure(Errorf("cannot start the logger monitor: {}", e.what()));
  }
  return Ok();
}

size_t LoggerMonitor::ListenerCount() {
  std::lock_guard lock(mu_);
  return listeners_.size();
}

void LoggerMonitor::removeListener(const std::shared_ptr<Listener>& l) {
  log_.Debug().Msg("removing listener");
  std::lock_guard lock(mu_);
  listeners_.erase(l);
  if (l->eventBatches) {
    l->eventBatches->Close();
    l->eventBatches.reset();
  }
  if (l->errors) {
    l->errors->Close();
    l->errors.reset();
  }
  if (listeners_.empty() && has_cancel_) {
    cancel_();
    cancel_ = CancelFunc();
    has_cancel_ = false;
  }
}

bool LoggerMonitor::tryLock() {
  std::lock_guard lock(mu_);
  if (running_) return false;
  running_ = true;
  return true;
}

void LoggerMonitor::unlock() {
  std::lock_guard lock(mu_);
  running_ = false;
}

sdb::Tick LoggerMonitor::getLowestTick() {
  std::lock_guard lock(mu_);
  sdb::Tick lowest;
  bool fresh = false;
  for (const auto& l : listeners_) {
    if (lowest.empty() || NotAfter(l->from, lowest)) lowest = l->from;
    if (!l->started) {
      l->started = true;
      fresh = true;
    }
  }
  // A new listener may need ticks before what was scanned so far.
  if (fresh) lastScanned_ = sdb::Tick();
  return lowest;
}

void LoggerMonitor::run(const Context& ctx) {
  while (!tryLock()) {
    log_.Info().Msg("waiting for previous database monitor to be finished");
    if (trigger::WaitWithContext(ctx, kPreviousLoopPoll) == trigger::Action::ContextDone) return;
  }
  log_.Info().Msg("Running LoggerMonitor");
  Duration fetch_timeout = kInitialFetchTimeout;
  fetch_timeout_ns_ = fetch_timeout.count();
  Duration delay = kMoreDelay;
  for (;;) {
    sdb::Tick from = getLowestTick();
    int64_t server_id;
    sdb::Tick last_scanned;
    {
      std::lock_guard lock(mu_);
      server_id = serverID_;
      last_scanned = lastScanned_;
    }
    // Made only when the pass has something to say: most passes log nothing.
    auto pass_log = [&] {
      return log_.With().Str("from", from.String()).Str("lastScanned", last_scanned.String()).Logger();
    };
    auto fetch = WithTimeout(ctx, fetch_timeout);
    Delay d = fetchEvents(fetch.ctx, ctx, server_id, from, delay);
    bool timed_out = Is(fetch.ctx.Err(), ErrDeadlineExceeded);
    fetch.cancel();
    delay = d.next;
    if (d.err) {
      if (ctx.IsDone()) break;
      if (Is(d.err, eventBatchesPublishTimeoutError) || Is(d.err, ErrWALLockExpired) ||
          sdb::IsDatabaseNotFound(d.err)) {
        pass_log().Warn().Err(d.err).Msg("fetchEvents failed");
        stop(ErrWALLockExpired);
        continue;
      }
      if (timed_out) {
        fetch_timeout = std::min(fetch_timeout * 2, kMaxFetchTimeout);
        fetch_timeout_ns_ = fetch_timeout.count();
        pass_log().Warn().Err(d.err).Msgf("Ran into timeout when fetching events, increasing timeout to {}...",
                                        FormatDuration(fetch_timeout));
      } else {
        pass_log().Error().Err(d.err).Msg("Failed to fetch logger events");
      }
      delay = kRetryDelay;
    } else if (fetch_timeout > kInitialFetchTimeout) {
      fetch_timeout = std::max(kInitialFetchTimeout, fetch_timeout * 9 / 10);
      fetch_timeout_ns_ = fetch_timeout.count();
      pass_log().Info().Msgf("Decreasing timeout for fetching events to {}.", FormatDuration(fetch_timeout));
    }
    delay = std::min(delay, kMaxDelay);
    if (delay <= kMoreDelay) {
      // The server has more at once: ask again without arming a timer and
      // waiting for the timer thread to fire it. A listener added meanwhile
      // is taken into account by the next pass anyway.
      if (ctx.IsDone()) break;
      (void)listenerAdded_.Done();
      continue;
    }
    if (trigger::WaitWithContextAndTrigger(ctx, delay, listenerAdded_) == trigger::Action::ContextDone) break;
  }
  log_.Info().Msg("Ended LoggerMonitor Run");
  unlock();
}

LoggerMonitor::Delay LoggerMonitor::fetchEvents(const Context& ctx, const Context& loop_ctx, int64_t server_id,
                                                const sdb::Tick& from, Duration previous_delay) {
  ServerModeState mode = clusterClient_->GetServerMode();
  // Until the cluster service has read the mode nothing is fetched.
  if (mode.LastChange == Time{}) return {kPollDelay, Error()};

  sdb::Tick last_scanned;
  {
    std::lock_guard lock(mu_);
    last_scanned = lastScanned_;
  }
  // Each event body is moved once into the fetch's list as it is read; the
  // batches share the list. The answer is bounded by the chunk size (with a
  // margin); the streaming call fails past that bound.
  auto fetched = std::make_shared<LoggerEvents::Fetch>();
  auto headers = client_->WALTailEach(ctx, server_id, database_, from, last_scanned, chunkSize_,
                                      [&fetched](sorveldb_event&& e) -> Result<void> {
                                        fetched->push_back(std::move(e));
                                        return Ok();
                                      });
  if (!headers) {
    Error err = headers.error();
    dbserverTracker_->Track(log_, err);
    for (int code : {400, 405, 500, 501}) {
      if (sdb::IsSorvelErrorWithCode(err, code)) {
        return {previous_delay, Wrapf(ErrWALLockExpired, "error {}", code)};
      }
    }
    return {previous_delay, Wrap(sdb::DescribeError(err), "WALTail failed in fetchEvents")};
  }
  dbserverTracker_->Track(log_, Error());
  if (!headers->FromPresent) {
    return {previous_delay, Wrap(ErrWALLockExpired, "WAL lock expired (x-sorvel-replication-frompresent=false)")};
  }

  const int64_t answered_last_scanned = headers->LastScanned;
  const bool read_only = mode.Mode == "readonly";
  const std::shared_ptr<const LoggerEvents::Fetch> events = std::move(fetched);
  // Each tick is read once, not once per listener.
  std::vector<std::optional<int64_t>> ticks;
  ticks.reserve(events->size());
  for (const auto& e : *events) ticks.push_back(TickValue(e.Tick));

  std::lock_guard lock(mu_);
  const sdb::Tick previous_last_scanned = lastScanned_;
  if (events->empty()) lastScanned_ = sdb::Tick();
  bool sent = false;
  // Who takes events of this fetch, from which event on (everything after
  // its `from`); a listener already past the fetch's last event takes no
  // batch at all.
  std::vector<const Listener*> takers;
  std::vector<Sieve> sieves;
  if (!events->empty()) {
    for (const auto& l : listeners_) {
      if (!l->eventBatches || !l->started || NotAfter(ticks.back(), l->fromValue)) continue;
      size_t first = 0;
      while (first < ticks.size() && !After(ticks[first], l->fromValue)) ++first;
      takers.push_back(l.get());
      sieves.push_back(Sieve{first, &l->filter});
    }
  }
  std::vector<LoggerEvents> kept = KeptByEach(events, sieves);
  for (const auto& l : listeners_) {
    if (!l->eventBatches || !l->started) continue;
    const bool mode_changed = mode.LastChange > l->lastUpdateServerMode;
    LoggerEventBatch batch;
    batch.DatabaseReadOnly = read_only;
    batch.SendToReceiver = true;
    if (!events->empty()) {
      auto taker = std::find(takers.begin(), takers.end(), l.get());
      if (taker == takers.end()) continue;
      const size_t first = sieves[static_cast<size_t>(taker - takers.begin())].first;
      batch.Events = std::move(kept[static_cast<size_t>(taker - takers.begin())]);
      if (first < ticks.size()) {
        l->from = events->back().Tick;
        l->fromValue = ticks.back();
      }
      batch.FirstTick = events->front().Tick;
      batch.LastTick = events->back().Tick;
      if (!batch.Events.empty()) {
        l->lastEvents = true;
      } else if (l->lastEvents) {
        l->lastEvents = false;
      } else {
        batch.SendToReceiver = mode_changed;
      }
    } else {
      if (answered_last_scanned > 0) {
        l->from = sdb::Tick(std::to_string(answered_last_scanned - 1));
        l->fromValue = answered_last_scanned - 1;
      }
      if (l->lastEvents) {
        l->lastEvents = false;
      } else if (!mode_changed) {
        continue;
      }
    }
    // Most batches find room at once; the time-out (a timer and a context)
    // is armed only for a listener that is behind.
    auto tried = l->eventBatches->TrySend(batch);
    bool ok = tried == LoggerEventBatchQueue::SendResult::kSent;
    if (tried == LoggerEventBatchQueue::SendResult::kFull) {
      auto send_ctx = WithTimeout(loop_ctx, kPublishTimeout);
      ok = l->eventBatches->Send(send_ctx.ctx, std::move(batch));
      send_ctx.cancel();
    }
    if (!ok) {
      if (loop_ctx.IsDone()) return {previous_delay, loop_ctx.Err()};
      return {previous_delay, eventBatchesPublishTimeoutError};
    }
    sent = true;
    l->lastUpdateServerMode = mode.LastChange;
  }
  if (sent) {
    log_.Debug().Str("from", from.String()).Str("lastScanned", previous_last_scanned.String())
        .Msg("sending batch to listener");
  }
  if (!events->empty() && answered_last_scanned > 0) lastScanned_ = sdb::Tick(std::to_string(answered_last_scanned));
  return {headers->CheckMore ? kMoreDelay : kPollDelay, Error()};
}

void LoggerMonitor::stop(const Error& err) {
  log_.Info().Err(err).Msg("Stopping LoggerMonitor");
  std::lock_guard lock(mu_);
  for (const auto& l : listeners_) {
    if (!l->errors) continue;
    auto cc = WithTimeout(Context::Background(clock_), kStopPublishTimeout);
    bool ok = l->errors->Send(cc.ctx, err);
    cc.cancel();
    if (!ok) log_.Error().Err(err).Msg("We were not able to publish error into listeners errors channel in time");
  }
  listeners_.clear();
}

}  // namespace vivodareze::services::cluster
