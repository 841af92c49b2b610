/*
 * Puts the barrier on the clusters and waits for the shards to catch up, and offers this as the
 * lock and unlock commands. CheckIfInSync synchronizes the endpoints, creates the barrier and then
 * polls behind a spinner; the poll stores each status in a shared holder from which the spinner
 * takes its progress text. The outcome carries an action that removes the barrier, which the lock
 * command runs when the wait has failed. A successful lock leaves the barrier in place.
 */
#include "cmd/vivodareze/barrier.h"

#include <fmt/format.h>

#include <optional>
#include <shared_mutex>

#include "client/client_master_api.h"
#include "client/status_error.h"
#include "cmd/vivodareze/master_connection.h"
#include "pkg/spinner/run.h"

namespace vivodareze::cmd::vivodareze {

namespace {

constexpr Duration kBarrierRemovalTimeout = seconds(60);

// The last barrier status, written by the poll and read by the display.
class SharedBarrierStatus {
 public:
  void Set(const client::SynchronizationBarrierStatus& s) {
    std::unique_lock lock(mu_);
    status_ = s;
  }
  // Reads all fields under one lock, so the text does not mix two polls. Without shards there is
  // no progress to show; 2 in sync and 3 behind give "In-sync: 2 of 5".
  std::string ProgressText() const {
    std::shared_lock lock(mu_);
    int64_t total = status_.InSyncShards + status_.NotInSyncShards;
    if (total == 0) return "";
    return fmt::format("{} In-sync: {} of {}",
                       status_.SourceServerReadonly ? "Source DC in read-only mode (GOOD)."
                                                    : "Source DC not in read-only mode (NOT GOOD).",
                       status_.InSyncShards, total);
  }

 private:
  mutable std::shared_mutex mu_;
  client::SynchronizationBarrierStatus status_;
};

// A refusal of the credentials will not pass by waiting.
bool IsRefused(const Error& err) {
  return client::IsStatusErrorWithCode(err, 401) || client::IsStatusErrorWithCode(err, 403);
}

// A failed poll that is not a refusal goes straight to the wait and leaves writable_since as it
// was, so time without answers still counts toward the limit once the source has reported itself
// writable.
Result<void> PollUntilInSync(const Context& ctx, client::MasterAPI& master, SharedBarrierStatus& shared,
                             const Operator& op) {
  // Time of the first writable answer since the last read-only one; unset when there has been
  // none.
  std::optional<Time> writable_since;
  for (;;) {
    auto status = master.GetSynchronizationBarrierStatus(ctx);
    if (status) {
      shared.Set(*status);
      // Requires at least one shard in sync, since an answer of 0 and 0 does not show that
      // anything has caught up.
      if (status->InSyncShards > 0 && status->NotInSyncShards == 0) return Ok();
      Time now = op.Now();
      if (status->SourceServerReadonly) {
        writable_since.reset();
      } else if (!writable_since) {
        writable_since = now;
      } else if (now - *writable_since > kNotReadOnlyLimit) {
        // The limit itself still passes: with polls exactly a second apart and the first writable
        // answer at 0 s, the one at 60 s is accepted and the one at 61 s ends here.
        return Failure(New("source server is not in read-only mode too long"));
      }
    } else if (IsRefused(status.error())) {
      return Failure(status.error());
    }
    // A false from Wait is taken to mean that ctx has ended, and its error becomes the result.
    if (!op.Wait(ctx, kBarrierPollInterval)) return Failure(ctx.Err());
  }
}

}  // namespace

// The returned cancel may hold c and op by reference, so both have to outlive the outcome.
InSyncOutcome CheckIfInSync(const Context& ctx, client::API& c, const Operator& op) {
  auto created = spinner::RunWithSpinner(
      [&]() -> Result<void> {
        if (auto r = c.SynchronizeMasterEndpoints(ctx); !r) {
          return Failure(WithMessage(r.error(), "can not synchronize endpoints"));
        }
        if (auto r = c.Master().CreateSynchronizationBarrier(ctx); !r) {
          return Failure(WithMessage(r.error(), "can not create the barrier"));
        }
        return Ok();
      },
      [] { return std::string("Creating read-only barrier on data clusters"); }, op.console());
  // The empty action lets a caller run cancel without asking how far the call got.
  if (!created) return {[] {}, created.error()};

  // The removal runs on its own time-out: it also has to work after ctx
  // ended (an interrupt, a deadline).
  auto cancel = [&c, &op] {
    op.Println("Remove synchronization barrier.");
    CancelScope removal(WithTimeout(op.Background(), kBarrierRemovalTimeout));
    if (auto r = c.Master().CancelSynchronizationBarrier(removal.ctx()); !r) {
      op.log().Error().Err(r.error()).Msg("Failed cancel synchronization barrier");
    }
  };

  op.Println("Waiting for collections to be in sync.");
  SharedBarrierStatus shared;
  auto waited = spinner::RunWithSpinner([&] { return PollUntilInSync(ctx, c.Master(), shared, op); },
                                        [&shared] { return shared.ProgressText(); }, op.console());
  // The barrier is still in place here, just as on success; removing it is left to the caller.
  if (!waited) return {cancel, WithMessage(waited.error(), "Ensuring that all collections are in sync has failed")};
  op.Println("All collections are now in sync and source DC is in read-only mode.");
  return {cancel, Error()};
}

namespace {

struct setBarrierOptions {
  masterConnectionOptions conn;
};

Result<void> cmdLockBarrier(const Operator& op, const setBarrierOptions& o) {
  auto c = o.conn.mustCreateMasterClient(op.log());
  // Polling under the signal context turns an interrupt into a failed wait, so the removal below
  // still runs.
  SignalScope signals;
  InSyncOutcome r = CheckIfInSync(signals.ctx(), *c, op);
  if (r.err) {
    op.log().Error().Err(r.err).Msg("Failed to check in-sync status.");
    // Comes before Exit so that a failed wait does not leave the barrier on the clusters.
    r.cancel();
    op.Exit(1);
  }
  return Ok();
}

Result<void> cmdUnlockBarrier(const Operator& op, const setBarrierOptions& o) {
  auto c = o.conn.mustCreateMasterClient(op.log());
  // Unlike the lock command, this sets up no SignalScope; the request runs on the background
  // context with no time-out added here.
  if (auto r = c->Master().CancelSynchronizationBarrier(op.Background()); !r) {
    op.log().Fatal().Err(r.error()).Msg("Failed to cancel synchronization barrier");
  }
  op.Println("Removed synchronization barrier.");
  return Ok();
}

}  // namespace

void AddBarrierCommands(cmd::cli::Command& root, const std::shared_ptr<const Operator>& op) {
  // Both commands share this object, so their flags write to the same connection options. The run
  // functions hold it and op by shared_ptr because they are called after this function has
  // returned.
  auto o = std::make_shared<setBarrierOptions>();
  cmd::cli::Command& barrier = root.AddCommand("barrier", "Operations on the barrier.");
  cmd::cli::Command& lock = barrier.AddCommand("lock", "Lock the barrier (readonly mode).",
                                          "Apply readonly mode on the source data center and check if data is in sync.");
  lock.SetRun([op, o](cmd::cli::Command&, const std::vector<std::string>&) { return cmdLockBarrier(*op, *o); });
  o->conn.ConfigureFlags(lock.Flags());
  cmd::cli::Command& unlock = barrier.AddCommand("unlock", "Unlock the barrier (read-write mode).",
                                            "Apply read-write mode on the source data center.");
  unlock.SetRun([op, o](cmd::cli::Command&, const std::vector<std::string>&) { return cmdUnlockBarrier(*op, *o); });
  o->conn.ConfigureFlags(unlock.Flags());
}

}  // namespace vivodareze::cmd::vivodareze
