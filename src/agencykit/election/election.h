// The leader-election cell: one agency value through which the masters of a
// data center elect their leader. Whoever holds the cell with an unexpired
// lifetime leads; the lifetime is a Unix time in the value, compared by every
// reader with its own clock (the value has no agency time to live).
#pragma once

#include <cstdint>
#include <string>

#include "platform/runtime/clock.h"
#include "platform/runtime/context.h"
#include "quorvex/agency/agency.h"
#include "quorvex/agency/keys.h"

namespace vivodareze::agencykit::election {


struct UpdateResult {
  std::string leader;  // the leader's value
  bool leading = false;
  Duration delay{0};  // until the next Update
};

// Used by one thread only; no lock.
class LeaderElectionCell {
 public:
  // clock: the clock expiries are compared with (tests pass a ManualClock).
  LeaderElectionCell(quorvex::agency::Key key, Duration ttl, Clock& clock = RealClock());

  // One election pass: leads (renewing every ttl/2), follows until the
  // leadership runs out, or re-reads after 500 ms when it lost a race.
  Result<UpdateResult> Update(const Context& ctx, quorvex::agency::Agency& client, const std::string& value);
  // The leader's value; empty when there is no cell.
  Result<std::string> Read(const Context& ctx, quorvex::agency::Agency& client);
  // Gives the cell up when this process leads it; a cell that already changed
  // hands is no error.
  Result<void> Resign(const Context& ctx, quorvex::agency::Agency& client);
  // The fence for every write of the leader: the cell's data equals value.
  quorvex::agency::ConditionsMap GetLeaderCondition(const std::string& value) const;

  bool leading() const { return leading_; }
  int64_t last_ttl() const { return last_ttl_; }

 private:
  struct Cell {
    std::string data;
    int64_t ttl = 0;
  };
  Result<Cell> ReadCell(const Context& ctx, quorvex::agency::Agency& client);
  Result<void> TryBecomeLeader(const Context& ctx, quorvex::agency::Agency& client, const std::string& value,
                               bool assume_empty);
  int64_t NowSeconds();

  int64_t last_ttl_ = 0;
  bool leading_ = false;
  quorvex::agency::Key key_;
  Duration ttl_;
  Clock& clock_;
};

}  // namespace vivodareze::agencykit::election
