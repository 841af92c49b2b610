#include "services/cluster/logger_monitor.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include "pkg/sorveldb/errors.h"
#include "pkg/trigger/wait.h"
#include "platform/runtime/thread.h"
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

std::thread StartThread(const LoggerMonitor::ThreadStarter& start, std::function<void()> f) {
  auto named = [f = std::move(f)] {
    SetThreadName("vz-wal");
    f();
  };
  return start ? start(std::move(named)) : std::thread(std::move(named));
}

// Runs the hand-outs of the loop's passes on a thread of its own, one at a
// time: while the listeners' batches of one fetch are filtered and sent (64
// listeners' queues, each a consumer to wake), the loop already asks the
// server for the next fetch.
class LoggerMonitor::HandOuts {
 public:
  // abort ends the fetch in flight when a hand-out fails, so the loop hears
  // of the failure at once rather than when that fetch ends.
  // Throws what starting its thread throws.
  HandOuts(CancelFunc abort, const ThreadStarter& start)
      : abort_(std::move(abort)), thread_(StartThread(start, [this] { Loop(); })) {}
  ~HandOuts() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  HandOuts(const HandOuts&) = delete;
  HandOuts& operator=(const HandOuts&) = delete;

  // Starts job once the one before it has ended.
  void Start(std::function<Error()> job) {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return !job_ && !busy_; });
    job_ = std::move(job);
    wake_.notify_all();
  }
  // Waits until no hand-out is left; the first failure since the last wait.
  Error Wait() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return !job_ && !busy_; });
    return std::exchange(err_, Error());
  }
  // A fresh abort for the fetches after a failure was handled.
  void SetAbort(CancelFunc abort) {
    std::lock_guard lock(mu_);
    abort_ = std::move(abort);
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return quit_ || job_; });
      if (!job_) return;
      auto job = std::move(job_);
      job_ = nullptr;
      busy_ = true;
      lock.unlock();
      Error err;
      try {
        err = job();
      } catch (const std::exception& e) {
        err = Errorf("handing out a fetch failed: {}", e.what());
      } catch (...) {
        err = New("handing out a fetch failed");
      }
      lock.lock();
      busy_ = false;
      if (err) {
        if (!err_) err_ = err;
        abort_();
      }
      idle_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::function<Error()> job_;
  bool busy_ = false;
  bool quit_ = false;
  Error err_;
  CancelFunc abort_;
  std::thread thread_;  // last: started once the rest is made
};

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
      clock_(*options.clock),
      startThread_(std::move(options.start_thread)) {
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

namespace {

class registration final : public LoggerMonitor::Registration {
 public:
  explicit registration(std::function<void()> remove) : remove_(std::move(remove)) {}
  ~registration() override { Remove(); }
  void Remove() override {
    if (auto remove = std::exchange(remove_, nullptr)) remove();
  }

 private:
  std::function<void()> remove_;
};

}  // namespace

Result<std::shared_ptr<LoggerMonitor::Registration>> LoggerMonitor::AddListener(
    int64_t server_id, sdb::Tick from, LoggerEventPredicate filter, std::shared_ptr<LoggerEventBatchQueue> batches,
    std::function<void(Error)> ended) {
  if (!filter) return Failure(New("filter must be provided to the logger monitor listener"));
  auto l = std::make_shared<Listener>();
  l->fromValue = TickValue(from);
  l->from = std::move(from);
  l->eventBatches = std::move(batches);
  l->ended = std::move(ended);
  l->filter = std::move(filter);
  if (auto r = addListener(l, server_id); !r) return Failure(Wrap(r.error(), "failed to add a new listener"));
  return std::shared_ptr<Registration>(std::make_shared<registration>([this, l] { removeListener(l); }));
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
    loops_.push_back(Loop{StartThread(startThread_,
                                      [this, ctx = cc.ctx, done] {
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
  l->ended = nullptr;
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
  // Fetches end early when a hand-out fails; made anew once that is handled.
  auto abort = WithCancel(ctx);
  std::optional<HandOuts> hand_outs;
  // A thread that cannot be made now (the process at its limit of threads)
  // may be made a little later: the loop tries again instead of ending.
  while (!hand_outs) {
    try {
      hand_outs.emplace(abort.cancel, startThread_);
    } catch (const std::exception& e) {
      log_.Error().Msgf("Cannot start the hand-outs of the logger monitor, trying again in {}: {}",
                        FormatDuration(kRetryDelay), e.what());
      if (trigger::WaitWithContext(ctx, kRetryDelay) == trigger::Action::ContextDone) break;
    }
  }
  Duration fetch_timeout = kInitialFetchTimeout;
  fetch_timeout_ns_ = fetch_timeout.count();
  Duration delay = kMoreDelay;
  while (hand_outs) {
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
    auto fetch = WithTimeout(abort.ctx, fetch_timeout);
    Delay d = fetchEvents(fetch.ctx, ctx, *hand_outs, server_id, from, delay);
    bool timed_out = Is(fetch.ctx.Err(), ErrDeadlineExceeded);
    fetch.cancel();
    delay = d.next;
    if (d.err) {
      if (ctx.IsDone()) break;
      if (abort.ctx.IsDone()) {
        abort = WithCancel(ctx);
        hand_outs->SetAbort(abort.cancel);
      }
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
  // No hand-out outlives the loop: a blocked send ends with ctx.
  if (hand_outs) (void)hand_outs->Wait();
  hand_outs.reset();
  abort.cancel();
  log_.Info().Msg("Ended LoggerMonitor Run");
  unlock();
}

LoggerMonitor::Delay LoggerMonitor::fetchEvents(const Context& ctx, const Context& loop_ctx, HandOuts& hand_outs,
                                                int64_t server_id, const sdb::Tick& from, Duration previous_delay) {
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
  const Time started = clock_.Now();
  auto headers = client_->WALTailEach(ctx, server_id, database_, from, last_scanned, chunkSize_,
                                      [&fetched](sorveldb_event&& e) -> Result<void> {
                                        fetched->push_back(std::move(e));
                                        return Ok();
                                      });
  // The hand-out of the fetch before ends first: its failure is what the
  // pass reports (it may have ended this fetch).
  if (Error handed = hand_outs.Wait()) return {previous_delay, handed};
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
  HandOut h;
  h.readOnly = mode.Mode == "readonly";
  h.modeChange = mode.LastChange;
  if (!headers->CheckMore) h.fetched = started;
  // While the cluster is read-only every listener hears of each fetch that
  // read the log to its end, also without news: its receiver dates from it
  // that it holds every write (a barrier waits for such a date).
  const bool vouch = h.readOnly && !headers->CheckMore;
  h.events = std::move(fetched);
  const auto& events = *h.events;
  // Each tick is read once, not once per listener.
  std::vector<std::optional<int64_t>> ticks;
  ticks.reserve(events.size());
  for (const auto& e : events) ticks.push_back(TickValue(e.Tick));

  {
    // Who takes a batch of this fetch and from which event on (everything
    // after its `from`); a listener already past the fetch's last event
    // takes none. Where each listener stands next is settled here, so the
    // next fetch can be asked while this one is handed out.
    std::lock_guard lock(mu_);
    for (const auto& l : listeners_) {
      if (!l->eventBatches || !l->started) continue;
      HandOut::To to{l, l->eventBatches, 0};
      if (!events.empty()) {
        if (NotAfter(ticks.back(), l->fromValue)) {
          if (!vouch) continue;
          to.first = events.size();
          to.onlyDated = true;
          h.to.push_back(std::move(to));
          continue;
        }
        while (to.first < ticks.size() && !After(ticks[to.first], l->fromValue)) ++to.first;
        if (to.first < ticks.size()) {
          l->from = events.back().Tick;
          l->fromValue = ticks.back();
        }
      } else if (answered_last_scanned > 0) {
        l->from = sdb::Tick(std::to_string(answered_last_scanned - 1));
        l->fromValue = answered_last_scanned - 1;
      }
      h.to.push_back(std::move(to));
    }
    if (events.empty()) {
      lastScanned_ = sdb::Tick();
    } else if (answered_last_scanned > 0) {
      lastScanned_ = sdb::Tick(std::to_string(answered_last_scanned));
    }
  }
  hand_outs.Start([this, &loop_ctx, h = std::move(h)] { return handOut(loop_ctx, h); });
  if (headers->CheckMore) return {kMoreDelay, Error()};
  // The log is read to its end: the loop waits for the hand-out before it
  // rests, so a listener has every batch of a fetch before the next request.
  if (Error handed = hand_outs.Wait()) return {previous_delay, handed};
  return {kPollDelay, Error()};
}

Error LoggerMonitor::handOut(const Context& loop_ctx, const HandOut& h) {
  const auto& events = *h.events;
  std::vector<Sieve> sieves;
  if (!events.empty()) {
    sieves.reserve(h.to.size());
    for (const auto& to : h.to) sieves.push_back(Sieve{to.first, &to.listener->filter});
  }
  std::vector<LoggerEvents> kept = KeptByEach(h.events, sieves);
  bool sent = false;
  for (size_t i = 0; i < h.to.size(); ++i) {
    Listener& l = *h.to[i].listener;
    const bool mode_changed = h.modeChange > l.lastUpdateServerMode;
    const bool vouch = h.readOnly && h.fetched != Time{};
    // A batch that only dates the listener's state waits for no room: one
    // that is behind hears of a later fetch.
    const bool only_dated = h.to[i].onlyDated || (events.empty() && !l.lastEvents && !mode_changed);
    LoggerEventBatch batch;
    batch.DatabaseReadOnly = h.readOnly;
    batch.SendToReceiver = true;
    batch.Fetched = h.fetched;
    if (!events.empty()) {
      batch.Events = std::move(kept[i]);
      batch.FirstTick = events.front().Tick;
      batch.LastTick = events.back().Tick;
      if (!batch.Events.empty()) {
        l.lastEvents = true;
      } else if (l.lastEvents) {
        l.lastEvents = false;
      } else {
        batch.SendToReceiver = mode_changed || vouch;
      }
    } else if (l.lastEvents) {
      l.lastEvents = false;
    } else if (!mode_changed && !vouch) {
      continue;
    }
    // Most batches find room at once; the time-out (a timer and a context)
    // is armed only for a listener that is behind.
    auto& queue = *h.to[i].queue;
    auto tried = queue.TrySend(batch);
    // A listener that left meanwhile (its queue closed) is passed over.
    if (tried == LoggerEventBatchQueue::SendResult::kClosed) continue;
    if (tried == LoggerEventBatchQueue::SendResult::kFull && only_dated) continue;
    bool ok = tried == LoggerEventBatchQueue::SendResult::kSent;
    if (tried == LoggerEventBatchQueue::SendResult::kFull) {
      auto send_ctx = WithTimeout(loop_ctx, kPublishTimeout);
      ok = queue.Send(send_ctx.ctx, std::move(batch));
      send_ctx.cancel();
      if (!ok && queue.Closed()) continue;
    }
    if (!ok) {
      if (loop_ctx.IsDone()) return loop_ctx.Err();
      return eventBatchesPublishTimeoutError;
    }
    sent = true;
    l.lastUpdateServerMode = h.modeChange;
  }
  if (sent) log_.Debug().Msg("sending batch to listener");
  return Error();
}

void LoggerMonitor::stop(const Error& err) {
  log_.Info().Err(err).Msg("Stopping LoggerMonitor");
  std::lock_guard lock(mu_);
  for (const auto& l : listeners_) {
    if (auto ended = std::exchange(l->ended, nullptr)) {
      // Nobody waits to take the error off a channel: the listener is told,
      // and its queue ends here.
      if (l->eventBatches) {
        l->eventBatches->Close();
        l->eventBatches.reset();
      }
      ended(err);
      continue;
    }
    if (!l->errors) continue;
    auto cc = WithTimeout(Context::Background(clock_), kStopPublishTimeout);
    bool ok = l->errors->Send(cc.ctx, err);
    cc.cancel();
    if (!ok) log_.Error().Err(err).Msg("We were not able to publish error into listeners errors channel in time");
  }
  listeners_.clear();
}

}  // namespace vivodareze::services::cluster
