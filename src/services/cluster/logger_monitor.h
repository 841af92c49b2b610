// Follows the write-ahead log of one database on one DB server and fans the
// events out to listeners.
//
// However many shards of the database live on the server, one loop reads the
// log: it asks from the lowest tick any listener still needs, filters the
// answer once per listener and hands each listener its own batch. A fetch is
// read into one immutable list that every listener's batch shares: an event
// body is copied at most once (when it is read off the wire), and a batch
// costs one reference to the fetch whatever number of events it keeps.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "pkg/sorveldb/replication_types.h"
#include "pkg/sorveldb/status_tracker.h"
#include "pkg/trigger/trigger.h"
#include "services/cluster/logger_events.h"
#include "platform/log/logger.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "services/cluster/status_checker.h"
#include "services/cluster/wal_source.h"

namespace vivodareze::services::cluster {

using sorveldb_event = ::vivodareze::sorveldb::LoggerEvent;

// True keeps the event for that listener.
using LoggerEventPredicate = std::function<bool(const sorveldb_event&)>;

// The events of one fetch that passed a listener's filter.
struct LoggerEventBatch {
  // In log order; a view of the fetch that the other listeners' batches share.
  LoggerEvents Events;
  // Ticks of the first and last event of the whole answer (empty when none).
  sorveldb::Tick FirstTick;
  sorveldb::Tick LastTick;
  // The cluster's server mode was "readonly" at the time of the fetch.
  bool DatabaseReadOnly = false;
  // Whether the receiving side must hear of this batch even without events.
  bool SendToReceiver = false;
  // When the fetch read the log to its end: the time the fetch began, so
  // every write made before it is in this batch or an earlier one. Zero
  // when the server had more to give.
  Time Fetched{};
};

using LoggerEventBatchQueue = Channel<LoggerEventBatch>;

// "eventBatches publish timed out": a listener did not take its batch in time.
extern const Error eventBatchesPublishTimeoutError;

// Keeps the events a shard's receiver applies: of the database, of the
// collection, and of the document and transaction kinds (2004, 2300-2302).
LoggerEventPredicate CreateLoggerEventFilter(std::string database, std::string collection_id);

struct LoggerMonitorOptions {
  // The loop's clock (tests hand in a ManualClock).
  Clock* clock = &RealClock();
  // The component logger; the monitor adds "dbserver" and "database".
  log::Logger log;
  // Where the events come from: the DB server's WAL tail.
  std::shared_ptr<WALSource> wal;
  std::shared_ptr<const StatusChecker> status;
  // Ten times the largest document size.
  int chunk_size = 10 * 65536;
  std::string dbserver;
  std::string database;
  // Peer kind "DBServer"; made when absent.
  std::shared_ptr<sorveldb::StatusTracker> tracker;
  // Starts the monitor's threads (its loop, and the loop's hand-outs):
  // std::thread when empty. Tests hand in one that fails.
  std::function<std::thread(std::function<void()>)> start_thread;
};

class LoggerMonitor {
 public:
  using ThreadStarter = std::function<std::thread(std::function<void()>)>;

  explicit LoggerMonitor(LoggerMonitorOptions options);
  // Ends the running loop and waits for it.
  ~LoggerMonitor();
  LoggerMonitor(const LoggerMonitor&) = delete;
  LoggerMonitor& operator=(const LoggerMonitor&) = delete;

  // Registers a listener starting after `from` and blocks until ctx ends or
  // the monitor sends the listener an error; the listener is removed on every
  // way out and its queue closed. The queue is the caller's; the monitor only
  // sends into it.
  Result<void> Listen(const Context& ctx, int64_t server_id, sorveldb::Tick from, LoggerEventPredicate filter,
                      std::shared_ptr<LoggerEventBatchQueue> batches);

  // A listener registered without a caller waiting for it.
  class Registration {
   public:
    virtual ~Registration() = default;
    // Removes the listener (its queue closed); `ended` is not called after
    // this returns.
    virtual void Remove() = 0;
  };
  // Registers a listener as Listen does and returns at once. When the
  // monitor ends the listener (it sends listeners an error), `ended` is
  // called once with that error, under the monitor's lock (so it must be
  // quick and must not call the monitor), and the queue is closed. The
  // registration must not outlive the monitor.
  Result<std::shared_ptr<Registration>> AddListener(int64_t server_id, sorveldb::Tick from,
                                                    LoggerEventPredicate filter,
                                                    std::shared_ptr<LoggerEventBatchQueue> batches,
                                                    std::function<void(Error)> ended);

  // Hands err to every listener and forgets them all.
  void stop(const Error& err);

  // The number of listeners (for observation).
  size_t ListenerCount();

  // The fetch time-out of the running loop (for observation).
  Duration FetchTimeout() const { return Duration(fetch_timeout_ns_.load()); }

 private:
  struct Listener {
    // from, fromValue and started are the loop's (under mu_); lastEvents and
    // lastUpdateServerMode belong to the hand-out of the fetches.
    sorveldb::Tick from;
    // `from` as a number, read once when it is set; empty when it does not parse.
    std::optional<int64_t> fromValue;
    std::shared_ptr<LoggerEventBatchQueue> eventBatches;
    // Where the monitor's error goes: the waiting Listen's channel, or the
    // registration's callback.
    std::shared_ptr<Channel<Error>> errors;
    std::function<void(Error)> ended;
    LoggerEventPredicate filter;
    Time lastUpdateServerMode{};
    bool started = false;
    bool lastEvents = false;
  };
  struct Delay {
    Duration next;
    Error err;
  };

  // What a pass hands out of one fetch, decided by the loop when the fetch
  // came; the filtering and the sending run while the next fetch is asked.
  struct HandOut {
    std::shared_ptr<const LoggerEvents::Fetch> events;
    bool readOnly = false;
    Time modeChange{};
    // The fetch's start when it read the log to its end, else zero.
    Time fetched{};
    struct To {
      std::shared_ptr<Listener> listener;
      std::shared_ptr<LoggerEventBatchQueue> queue;
      // The first event after the listener's tick; unused when the fetch is
      // empty.
      size_t first = 0;
      // The listener is past the fetch and hears of it only to have it dated.
      bool onlyDated = false;
    };
    std::vector<To> to;
  };
  class HandOuts;

  Result<void> addListener(const std::shared_ptr<Listener>& l, int64_t server_id);
  void removeListener(const std::shared_ptr<Listener>& l);
  void run(const Context& ctx);
  Delay fetchEvents(const Context& ctx, const Context& loop_ctx, HandOuts& hand_outs, int64_t server_id,
                    const sorveldb::Tick& from, Duration previous_delay);
  // Filters the fetch for each listener and sends each its batch; errors as
  // a pass reports them. Runs one at a time, in the order of the fetches:
  // the listeners' lastEvents and lastUpdateServerMode are its own.
  Error handOut(const Context& loop_ctx, const HandOut& h);
  sorveldb::Tick getLowestTick();
  bool tryLock();
  void unlock();
  // Joins loop threads that have finished; under mu_.
  void reapLoopsLocked();

  const log::Logger log_;
  const std::shared_ptr<WALSource> client_;
  const std::shared_ptr<const StatusChecker> clusterClient_;
  const int chunkSize_;
  const std::string database_;
  const std::shared_ptr<sorveldb::StatusTracker> dbserverTracker_;
  Clock& clock_;
  const ThreadStarter startThread_;

  std::mutex mu_;
  std::unordered_set<std::shared_ptr<Listener>> listeners_;
  bool running_ = false;
  trigger::Trigger listenerAdded_;
  int64_t serverID_ = 0;
  sorveldb::Tick lastScanned_;
  CancelFunc cancel_;
  bool has_cancel_ = false;

  struct Loop {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Loop> loops_;
  std::atomic<int64_t> fetch_timeout_ns_{0};
};

}  // namespace vivodareze::services::cluster
