// The synchronization loop and the update loops it adds.
#include <algorithm>

#include "pkg/logging/logging.h"
#include "pkg/trigger/wait.h"
#include "services/cluster/park.h"
#include "services/syncmaster/sync_service.h"

namespace vivodareze::services::syncmaster {
namespace {

// The longest wait between two passes over the state; a firing of updateTrigger_ ends it sooner. A
// new shard or target thus gets its loops within about this time even when nothing fires.
constexpr Duration kSynchronizationLoopDelay = seconds(5);
constexpr Duration kMinIdleDelay = seconds(60);
constexpr Duration kMaxIdleDelay = seconds(600);
// A guarded loop works at most once in this time, however often it wakes.
constexpr Duration kGuardInterval = seconds(60);
constexpr Duration kGuardedIdleDelay = seconds(300);
constexpr Duration kCertificateDelay = std::chrono::hours(24);
constexpr Duration kMetricsDelay = std::chrono::hours(1);
constexpr Duration kIncomingFailureDelay = seconds(5);
constexpr Duration kOutgoingFailureDelay = seconds(1);
constexpr Duration kGuardedFailureDelay = seconds(60);
constexpr Duration kShardFailureBase = seconds(5);
constexpr Duration kShardFailureStep = milliseconds(250);
constexpr Duration kShardFailureMax = seconds(30);

// Half as long again as the last delay, within [60 s, 600 s].
Duration GrowDelay(Duration last) {
  // The delays of an idle loop run 60, 90, 135, 202.5, 303.75, 455.625 and then 600 s, as 683 s is
  // clamped. The lower bound also ends a retry phase: after a failure delay of 5 s, 7.5 s becomes
  // 60 s.
  const auto grown = std::chrono::duration_cast<Duration>(std::chrono::duration<double, Duration::period>(
      static_cast<double>(last.count()) * 1.5));
  return std::clamp(grown, kMinIdleDelay, kMaxIdleDelay);
}

// 5 s and a quarter second per consecutive failure, at most 30 s.
Duration ShardFailureDelay(int failures) {
  // The product is taken in double, so a long run of failures does not overflow an integer. One
  // failure gives 5.25 s, three give 5.75 s, and from 100 on the result stays at 30 s.
  const double d = static_cast<double>(kShardFailureBase.count()) +
                   static_cast<double>(kShardFailureStep.count()) * static_cast<double>(failures);
  return std::clamp(Duration(static_cast<Duration::rep>(d)), kShardFailureBase, kShardFailureMax);
}

loops::RunOnceResult Continue(Duration delay) { return loops::RunOnceResult{true, delay}; }
// Ends the loop that answers it. Its key is then free, and the synchronization loop adds the loop
// again if the state calls for it.
constexpr loops::RunOnceResult kStop{false, Duration(0)};

// A shard loop's next delay after its pass, and its count of failures.
Duration AfterShardPass(const Result<Duration>& result, int& failures, Duration last) {
  // Counts before computing, so the first failure already waits 5.25 s, not 5 s.
  if (!result) return ShardFailureDelay(++failures);
  failures = 0;
  // A pass chooses its own next delay with a positive result; otherwise the delay grows from the
  // last one. After a failure delay of 5.75 s, a success answering zero waits 60 s.
  return *result > Duration(0) ? *result : GrowDelay(last);
}

}  // namespace

// Answers a copy of the hook, so that the lock is released before the pass runs. A pass called
// under loopsMutex_ would block UpdateLoopExists, addLoop and SetLoopPasses for as long as it
// takes.
template <class P>
P synchronizationService::loopPass(P syncLoopPasses::*which) {
  std::lock_guard lock(loopsMutex_);
  return passes_.*which;
}

// The loops look their hook up anew at each pass, so a replacement takes effect at the next one; a
// pass already running finishes with its old copy.
void synchronizationService::SetLoopPasses(syncLoopPasses passes) {
  std::lock_guard lock(loopsMutex_);
  passes_ = std::move(passes);
}

bool synchronizationService::UpdateLoopExists(const std::string& key) {
  std::lock_guard lock(loopsMutex_);
  return updateLoops_ && updateLoops_->Exists(key);
}

void synchronizationService::RunSynchronizationLoop(const Context& ctx) {
  const log::Logger log = logging::With(ctx, syncLog_).Logger();
  // The member lives only as long as this loop, so that terms do not pile
  // members up in the group.
  GaugedLoop loop(ctx);
  // Registered once for the whole loop. The Defer is declared after wake, so the removal runs
  // while wake is still valid.
  auto wake = updateTrigger_.Add();
  Defer leave([this, &wake] { updateTrigger_.Remove(wake); });
  while (true) {
    // Adds before the first wait, so a new term has its loops at once. Each later round works on a
    // fresh copy of the state.
    addUpdateLoops(ctx, CloneState(), log);
    if (cluster::Park(loop, ctx, kSynchronizationLoopDelay, wake.get()) == trigger::Action::ContextDone) {
      // The update loops run under this term's context and use the master's
      // objects (its client cache): they end and are joined before the term
      // does, or a pass still winding down would outlive them.
      replaceUpdateLoops();
      return;
    }
  }
}

// Checks the key again under the lock, because the caller's own check has released it by now.
// Without a loop group the pass is dropped. The loops share updateTrigger_, so one firing wakes
// them as well as the synchronization loop.
void synchronizationService::addLoop(const Context& ctx, const std::string& key, loops::RunOnceFunc pass) {
  std::lock_guard lock(loopsMutex_);
  if (updateLoops_ && !updateLoops_->Exists(key)) updateLoops_->Add(ctx, key, std::move(pass), updateTrigger_);
}

// Only adds: shard and target loops end themselves once their lookup finds nothing. The state is a
// snapshot, so those loops capture IDs and keys and fetch the current state at each pass.
void synchronizationService::addUpdateLoops(const Context& ctx, const SynchronizationState& state,
                                            const log::Logger& log) {
  auto missing = [this](const std::string& key) { return !UpdateLoopExists(key); };
  // The caller builds pass before the key is checked. For an existing loop the new function is
  // thrown away with its fresh failure count, and the running loop keeps its own.
  auto addLogged = [&](const std::string& key, const char* message, loops::RunOnceFunc pass) {
    if (!missing(key)) return;
    log.Debug().Str("key", key).Msg(message);
    addLoop(ctx, key, std::move(pass));
  };

  addLogged("incoming", "Adding sync update loop",
            taskLoop(&syncLoopPasses::incoming, kIncomingFailureDelay, "Failed to update incoming synchronization tasks"));
  if (missing("incoming-tls-expiration")) {
    // Without a message a failed pass is not logged and waits a day like a successful one.
    addLoop(ctx, "incoming-tls-expiration",
            guardedLoop(&syncLoopPasses::incomingTLSExpiration, kCertificateDelay, kCertificateDelay, kCertificateDelay, nullptr));
  }
  if (missing("incoming-source-master-endpoints")) {
    addLoop(ctx, "incoming-source-master-endpoints",
            guardedLoop(&syncLoopPasses::incomingSourceMasterEndpoints, kGuardedIdleDelay, kGuardedIdleDelay,
                        kGuardedFailureDelay, "Failed to update incoming master endpoints"));
  }
  if (missing("incoming-source-mq-token")) {
    addLoop(ctx, "incoming-source-mq-token",
            guardedLoop(&syncLoopPasses::incomingSourceMQToken, kGuardedIdleDelay, kGuardedIdleDelay, kGuardedFailureDelay,
                        "Failed to update incoming MQ token"));
  }
  if (missing("metrics")) {
    // Unlike the guarded loops, this one works at each wake. Both results are dropped, so a
    // failure on the incoming side neither skips the outgoing side nor changes the delay.
    addLoop(ctx, "metrics", [this](const Context& c, Duration) {
      if (auto in = loopPass(&syncLoopPasses::incomingMetrics)) (void)in(c);
      if (auto out = loopPass(&syncLoopPasses::outgoingMetrics)) (void)out(c);
      return Continue(kMetricsDelay);
    });
  }

  if (state.Incoming.Status.IsActive() && state.Incoming.Shards) {
    for (const auto& [key, shard] : *state.Incoming.Shards) {
      addLogged("incoming-" + key, "Adding sync update loop", incomingShardLoop(key));
    }
  }
  if (!state.Outgoing.Targets) return;
  for (const auto& [id, target] : *state.Outgoing.Targets) {
    // These two exist whatever the target's status; only shard loops need an active one. Three
    // targets, one of them active with a single shard, give 6 target loops and 1 shard loop beside
    // the 5 fixed ones.
    addLogged("outgoing-" + id, "Adding sync update loop", outgoingLoop(id));
    addLogged("outgoing-mq-token-" + id, "Adding renew direct MQ token update loop", outgoingMQTokenLoop(id));
    if (!target.Status.IsActive() || !target.Shards) continue;
    for (const auto& [key, shard] : *target.Shards) {
      addLogged("outgoing-" + id + "-" + key, "Adding sync update loop", outgoingShardLoop(id, key));
    }
  }
}

// The failure message is kept as a bare pointer and must outlive the loop, as a string literal
// does.
loops::RunOnceFunc synchronizationService::taskLoop(syncLoopPasses::Pass syncLoopPasses::*which,
                                                    Duration failureDelay, const char* failureMessage) {
  return [this, which, failureDelay, failureMessage](const Context& ctx, Duration last) {
    if (auto pass = loopPass(which)) {
      if (auto r = pass(ctx); !r) {
        syncLog_.Error().Err(r.error()).Msg(failureMessage);
        return Continue(failureDelay);
      }
    }
    // An unset hook ends here too and counts as a success.
    return Continue(GrowDelay(last));
  };
}

loops::RunOnceFunc synchronizationService::guardedLoop(syncLoopPasses::Pass syncLoopPasses::*which,
                                                       Duration idleDelay, Duration successDelay,
                                                       Duration failureDelay, const char* failureMessage) {
  // Shared, so that copies of the function keep one time and the const call operator can write it.
  // The zero Time means no work yet and lets the first wake through.
  auto lastWork = std::make_shared<Time>();
  return [this, which, lastWork, idleDelay, successDelay, failureDelay, failureMessage](const Context& ctx,
                                                                                         Duration) {
    const Time now = clock().Now();
    // A wake 20 s after the last work runs nothing and waits idleDelay anew. The time is noted
    // before the pass, so a failed pass counts as work as well.
    if (*lastWork != Time{} && now - *lastWork <= kGuardInterval) return Continue(idleDelay);
    *lastWork = now;
    if (auto pass = loopPass(which)) {
      if (auto r = pass(ctx); !r && failureMessage != nullptr) {
        syncLog_.Error().Err(r.error()).Msg(failureMessage);
        return Continue(failureDelay);
      }
    }
    return Continue(successDelay);
  };
}

loops::RunOnceFunc synchronizationService::incomingShardLoop(const ShardKey& key) {
  auto failures = std::make_shared<int>(0);
  return [this, key, failures](const Context& ctx, Duration last) {
    auto shard = getIncomingShardState(key);
    if (!shard) return kStop;
    auto pass = loopPass(&syncLoopPasses::incomingShard);
    // The pass is given the failures before it: 0 at first, 3 after three in a row. An unset hook
    // counts as a success without a delay of its own.
    const Result<Duration> r = pass ? pass(ctx, *shard, *failures) : Result<Duration>(Duration(0));
    return Continue(AfterShardPass(r, *failures, last));
  };
}

loops::RunOnceFunc synchronizationService::outgoingLoop(const std::string& targetID) {
  // The ID is copied, since the caller's string belongs to a snapshot that is gone after the
  // synchronization pass.
  return [this, targetID](const Context& ctx, Duration last) {
    auto target = cloneOutgoingTarget(targetID);
    if (!target) return kStop;
    auto pass = loopPass(&syncLoopPasses::outgoing);
    if (pass) {
      if (auto r = pass(ctx, *target); !r) {
        syncLog_.Error().Err(r.error()).Str("target", targetID).Msg("Failed to update outgoing synchronization tasks");
        return Continue(kOutgoingFailureDelay);
      }
    }
    return Continue(GrowDelay(last));
  };
}

loops::RunOnceFunc synchronizationService::outgoingMQTokenLoop(const std::string& targetID) {
  // One time per loop, so that one target's renewal does not hold back another's.
  auto lastWork = std::make_shared<Time>();
  return [this, targetID, lastWork](const Context& ctx, Duration) {
    const Time now = clock().Now();
    // The guard comes before the lookup, so the loop of a removed target ends only at a wake
    // outside the guard time.
    if (*lastWork != Time{} && now - *lastWork <= kGuardInterval) return Continue(kGuardedIdleDelay);
    *lastWork = now;
    auto target = cloneOutgoingTarget(targetID);
    if (!target) return kStop;
    auto pass = loopPass(&syncLoopPasses::outgoingMQToken);
    if (pass) {
      if (auto r = pass(ctx, *target); !r) {
        syncLog_.Error().Err(r.error()).Str("target", targetID).Msg("Failed to update outgoing direct MQ token");
        return Continue(kGuardedFailureDelay);
      }
    }
    return Continue(kGuardedIdleDelay);
  };
}

loops::RunOnceFunc synchronizationService::outgoingShardLoop(const std::string& targetID, const ShardKey& key) {
  auto failures = std::make_shared<int>(0);
  return [this, targetID, key, failures](const Context& ctx, Duration last) {
    auto shard = getOutgoingShardState(targetID, key);
    if (!shard) return kStop;
    auto pass = loopPass(&syncLoopPasses::outgoingShard);
    // Unlike the incoming pass, this one is not given the failure count, which here only sets the
    // next delay.
    const Result<Duration> r = pass ? pass(ctx, targetID, *shard) : Result<Duration>(Duration(0));
    return Continue(AfterShardPass(r, *failures, last));
  };
}

}  // namespace vivodareze::services::syncmaster
