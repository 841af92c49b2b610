// A leader service's registry: held in memory, changed only through a write
// to the agency that is fenced by the leadership.
//
// A change is computed from the current registry without touching it, as a
// list of agency key changes and a step that applies the same change to
// memory. The write lock is held across the agency write and its retries
// (up to agencyWriteTimeout), so the changes of one registry are serialised
// and memory always equals what was last written. The write carries every
// condition of the agency controller (the leader cell holds this master's
// server ID); a failed condition is not retried, wakes the election and
// leaves memory as it was. An empty list of key changes writes nothing and
// still applies its step.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "pkg/sorveldb/agency_write.h"
#include "platform/log/logger.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "services/syncmaster/keys.h"

namespace vivodareze::services::syncmaster {

using KeyChanges = sorveldb::KeyChanges;

// One fenced transaction of the key changes, retried for up to
// agencyWriteTimeout unless its precondition failed. notifier may be null.
Result<void> WriteFenced(const Context& ctx, const KeyChanges& keys, sorveldb::AgencyController& agency,
                         sorveldb::AgencyMetricsNotifier* notifier, const log::Logger& logger);

template <class T>
class FencedRegistry {
 public:
  // What a change writes, and how memory follows once the write succeeded.
  struct Change {
    KeyChanges keys;
    std::function<void(T&)> apply;
  };

  // A failed write is answered with writeFailure in front, when given.
  explicit FencedRegistry(std::string writeFailure = {}) : writeFailure_(std::move(writeFailure)) {}
  FencedRegistry(sorveldb::AgencyController& agency,
                 std::unique_ptr<sorveldb::AgencyMetricsNotifier> notifier, log::Logger logger,
                 std::string writeFailure = {})
      : writeFailure_(std::move(writeFailure)) {
    Configure(agency, std::move(notifier), std::move(logger));
  }

  // Where the writes go from now on (each leadership anew).
  void Configure(sorveldb::AgencyController& agency,
                 std::unique_ptr<sorveldb::AgencyMetricsNotifier> notifier, log::Logger logger) {
    std::unique_lock lock(mu_);
    agency_ = &agency;
    notifier_ = std::move(notifier);
    logger_ = std::move(logger);
  }

  // Runs read over the registry under the shared lock.
  template <class F>
  auto Read(F&& read) const {
    std::shared_lock lock(mu_);
    return read(static_cast<const T&>(value_));
  }
  T Copy() const {
    std::shared_lock lock(mu_);
    return value_;
  }

  // Computes a change from the registry (an error abandons it), writes it and
  // applies it. The registry is locked for writing throughout.
  Result<void> Update(const Context& ctx, const std::function<Result<Change>(const T&)>& compute) {
    std::unique_lock lock(mu_);
    auto change = compute(static_cast<const T&>(value_));
    if (!change) return Failure(change.error());
    if (agency_ == nullptr && !change->keys.empty()) return Failure(New("registry has no agency to write to"));
    if (auto written = change->keys.empty() ? Result<void>()
                                            : WriteFenced(ctx, change->keys, *agency_, notifier_.get(), logger_);
        !written) {
      return Failure(writeFailure_.empty() ? written.error() : Wrap(written.error(), writeFailure_));
    }
    if (change->apply) change->apply(value_);
    return Ok();
  }

  // Replaces memory with what was loaded from the agency (no write).
  void Replace(T value) {
    std::unique_lock lock(mu_);
    value_ = std::move(value);
  }
  // Changes what memory alone holds (no write), under the write lock.
  template <class F>
  void Mutate(F&& change) {
    std::unique_lock lock(mu_);
    change(value_);
  }

 private:
  sorveldb::AgencyController* agency_ = nullptr;
  std::unique_ptr<sorveldb::AgencyMetricsNotifier> notifier_;
  log::Logger logger_;
  std::string writeFailure_;
  mutable std::shared_mutex mu_;
  T value_{};
};

}  // namespace vivodareze::services::syncmaster
