// A fake of the worker's status service for the inventory tasks' tests.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "client/internal_records.h"

namespace vivodareze::tasks::inventory::testing {

// Records the totals reported; fails while told to.
class FakeStatus final : public client::StatusAPI {
 public:
  // Status entries of single shards are accepted and dropped; only the totals are kept.
  Result<void> SendIncomingStatus(const Context&, const client::SynchronizationShardStatusRequestEntry&) override {
    return Ok();
  }
  Result<void> SendOutgoingStatus(const Context&, const client::SynchronizationShardStatusRequestEntry&) override {
    return Ok();
  }
  Result<void> UpdateSynchronizationStatus(const Context&,
                                           const client::UpdateIncomingSynchronizationStatusRequest& r) override {
    std::lock_guard lock(mu_);
    // Noted before the failure check, so refused reports count too: a total of 3 sent while
    // failing returns an error and still shows up in Asked.
    asked_.push_back(r.TotalNumberOfShards);
    if (fail_) return Failure(New("status service down"));
    return Ok();
  }
  std::vector<int64_t> Asked() {
    // Hands out a copy made under the lock, so a test can look while another thread reports.
    std::lock_guard lock(mu_);
    return asked_;
  }
  void Fail(bool fail) {
    std::lock_guard lock(mu_);
    fail_ = fail;
  }

 private:
  std::mutex mu_;
  std::vector<int64_t> asked_;
  bool fail_ = false;
};

}  // namespace vivodareze::tasks::inventory::testing
