// Counts recurring failures of one kind of peer (the agency, a coordinator, a
// DB server), feeds them into a counter vector and writes a warning only when
// a failure is new or has repeated more often than a limit, so a peer that is
// down for an hour does not flood the log.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/log/logger.h"
#include "platform/prom/metric.h"
#include "platform/runtime/error.h"

namespace vivodareze::sorveldb {

class StatusTracker {
 public:
  virtual ~StatusTracker() = default;
  // Records the result of one call to the peer (no error: a success).
  virtual void Track(const log::Logger& log, const Error& err) = 0;
  // The same, but a failure is always written to the log.
  virtual void TrackAndLog(const log::Logger& log, const Error& err) = 0;
};

struct StatusTrackerOptions {
  int RecentUnavailableLimit = 0;
  int RecentOtherLimit = 0;

  // Sets each limit that is still 0 to the given value.
  void setDefaults(int unavailable_limit, int other_limit);
};

class statusTracker final : public StatusTracker {
 public:
  statusTracker(StatusTrackerOptions options, std::shared_ptr<prom::CounterVec> counters, std::string subject)
      : options_(options), counters_(std::move(counters)), subject_(std::move(subject)) {}

  void Track(const log::Logger& log, const Error& err) override { track(false, log, err); }
  void TrackAndLog(const log::Logger& log, const Error& err) override { track(true, log, err); }

 private:
  void track(bool force, const log::Logger& log, const Error& err);
  // Counts and logs a failure that is neither a database error nor 503.
  void logOther(const log::Logger& log, const Error& err);

  const StatusTrackerOptions options_;
  std::mutex mutex_;
  int64_t recentUnavailable_ = 0;
  std::string lastOtherError_;
  int64_t recentOther_ = 0;
  const std::shared_ptr<prom::CounterVec> counters_;
  const std::string subject_;
};

// A tracker with its limits; the counters get one increment per counted failure.
std::shared_ptr<StatusTracker> NewStatusTracker(std::string subject, std::shared_ptr<prom::CounterVec> counters,
                                                StatusTrackerOptions options);

// The package's counter vectors (component "cluster", label "code"),
// registered on first use.
std::shared_ptr<prom::CounterVec> AgencyUnavailableCounters();
std::shared_ptr<prom::CounterVec> CoordinatorUnavailableCounters();
std::shared_ptr<prom::CounterVec> DBServerUnavailableCounters();

// The two trackers shared by the whole process.
StatusTracker& AgencyTracker();
StatusTracker& CoordinatorTracker();

// A new DB-server tracker (one per logger monitor or shard state machine).
std::shared_ptr<StatusTracker> NewDBServerTracker();

}  // namespace vivodareze::sorveldb
