/*
 * Elects a leader through one agency key that holds the leader's data and an expiry in whole
 * seconds. Update reads the key and, when it is missing, expired or held by this cell, writes a
 * new expiry on condition that the key is still as it was read; a rival's write in between makes
 * that fail, and the loop reads again. last_ttl_ and leading_ carry the state between calls: the
 * expiry last seen or written, and whether it is ours. Resign uses both to delete only its own
 * entry.
 */
#include "agencykit/election/election.h"

#include <algorithm>

#include "pkg/sorveldb/errors.h"
#include "pkg/trigger/wait.h"
#include "platform/record/fields.h"
#include "quorvex/codec.h"

namespace vivodareze::agencykit::election {
namespace agency = quorvex::agency;
namespace {

constexpr Duration kCallTimeout = std::chrono::seconds(10);
constexpr Duration kRaceDelay = std::chrono::milliseconds(500);

// The cell's agency value.
struct LeaderStruct {
  std::string Data;
  int64_t TTL = 0;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("data", &LeaderStruct::Data, record::kOmitEmpty),
                         record::MakeField("ttl", &LeaderStruct::TTL, record::kOmitEmpty));
  }
};

}  // namespace

LeaderElectionCell::LeaderElectionCell(agency::Key key, Duration ttl, Clock& clock)
    : key_(std::move(key)), ttl_(ttl), clock_(clock) {}

int64_t LeaderElectionCell::NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
}

// The error is handed on unwrapped, as Read and Update test it with IsKeyNotFound.
Result<LeaderElectionCell::Cell> LeaderElectionCell::ReadCell(const Context& ctx, agency::Agency& client) {
  CancelScope bounded(WithTimeout(ctx, kCallTimeout));
  LeaderStruct value;
  auto r = client.ReadKey(bounded, key_, quorvex::TargetOf(&value));
  if (!r) return Failure(r.error());
  return Cell{value.Data, value.TTL};
}

// A missing key reads as an empty string. The expiry is not looked at, so the data of an expired
// leader is still returned.
Result<std::string> LeaderElectionCell::Read(const Context& ctx, agency::Agency& client) {
  auto cell = ReadCell(ctx, client);
  if (!cell) {
    if (agency::IsKeyNotFound(cell.error())) return std::string();
    return Failure(cell.error());
  }
  return cell->data;
}

Result<void> LeaderElectionCell::TryBecomeLeader(const Context& ctx, agency::Agency& client, const std::string& value,
                                                 bool assume_empty) {
  CancelScope bounded(WithTimeout(ctx, kCallTimeout));
  // Cut to whole seconds: at 100.7 s with a ttl of 10 s the expiry is 110.
  const int64_t expiry =
      std::chrono::duration_cast<std::chrono::seconds>((clock_.Now() + ttl_).time_since_epoch()).count();
  agency::Transaction t;
  t.AddKey(agency::NewKeySet(key_, quorvex::BodyOf(LeaderStruct{value, expiry}), Duration(0)));
  // The expiry acts as the cell's version: the write passes only while the stored one equals
  // last_ttl_, which the caller must have set from its read.
  auto condition = assume_empty
                       ? t.AddCondition(key_, agency::NewConditionOldEmpty(true))
                       : t.AddCondition(key_.CreateSubKey({"ttl"}), agency::NewConditionIfEqual(quorvex::BodyOf(last_ttl_)));
  if (!condition) return condition;
  auto written = client.WriteTransaction(bounded, t);
  if (!written) return written;
  // Changed only after the write succeeded, so a failed attempt leaves the state of the last read.
  last_ttl_ = expiry;
  leading_ = true;
  return Ok();
}

Result<UpdateResult> LeaderElectionCell::Update(const Context& ctx, agency::Agency& client, const std::string& value) {
  while (true) {
    bool assume_empty = false;
    auto cell = ReadCell(ctx, client);
    if (!cell && agency::IsKeyNotFound(cell.error())) {
      assume_empty = true;
    } else {
      // Another read failure goes on as an expired, empty cell.
      Cell c = cell ? *cell : Cell{};
      const int64_t now = NowSeconds();
      if (c.ttl < now) {
        last_ttl_ = c.ttl;
        leading_ = false;
      } else {
        if (c.ttl > now && !leading_ && last_ttl_ == 0) {
          // The first look after a start: a leadership of our own that is
          // still valid is continued.
          last_ttl_ = c.ttl;
          leading_ = c.data == value;
        }
        // Someone else leads, or our entry was replaced. Only a cell that leads and finds its own
        // expiry unchanged goes on to renew it.
        if (!(last_ttl_ == c.ttl && leading_)) {
          last_ttl_ = c.ttl;
          leading_ = false;
          Duration until = Time(std::chrono::seconds(c.ttl)) - clock_.Now();
          // The floor matters when the expiry is the current second: with c.ttl 100 at 100.3 s,
          // until is -0.3 s and the caller is told 500 ms.
          return UpdateResult{c.data, false, std::max(until, Duration(kRaceDelay))};
        }
      }
    }
    auto tried = TryBecomeLeader(ctx, client, value, assume_empty);
    // Half the ttl leaves time to renew before the expiry: a ttl of 10 s gives 5 s.
    if (tried) return UpdateResult{value, true, ttl_ / 2};
    // Losing the race is the one failure tried again, and only while ctx lives.
    if (sorveldb::IsPreconditionFailed(tried.error()) && !ctx.IsDone()) {
      (void)trigger::WaitWithContext(ctx, kRaceDelay);
      continue;
    }
    return Failure(tried.error());
  }
}

Result<void> LeaderElectionCell::Resign(const Context& ctx, agency::Agency& client) {
  if (!leading_) return Ok();
  CancelScope bounded(WithTimeout(ctx, kCallTimeout));
  // Cleared before the write, so this cell stops leading even when the delete fails; the entry
  // then stays until its expiry passes.
  leading_ = false;
  agency::Transaction t;
  t.AddKey(agency::NewKeyDelete(key_));
  auto condition =
      t.AddCondition(key_.CreateSubKey({"ttl"}), agency::NewConditionIfEqual(quorvex::BodyOf(last_ttl_)));
  if (!condition) return condition;
  auto written = client.WriteTransaction(bounded, t);
  // A failed condition means the entry is no longer the one we wrote, so there is nothing of ours
  // to delete.
  if (!written && !sorveldb::IsPreconditionFailed(written.error())) return written;
  return Ok();
}

// Compares only the data, neither the expiry nor leading_, so it holds as long as value stands in
// the key.
agency::ConditionsMap LeaderElectionCell::GetLeaderCondition(const std::string& value) const {
  return {{agency::CreateFullKey(key_.CreateSubKey({"data"})), agency::NewConditionIfEqual(quorvex::BodyOf(value))}};
}

}  // namespace vivodareze::agencykit::election
