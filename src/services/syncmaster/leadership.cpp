// The election on the leader cell, the leader/follower loop and the leader
// phase of SyncMaster.
#include <memory>
#include <optional>

#include "agencykit/election/election.h"
#include "pkg/sorveldb/status_tracker.h"
#include "pkg/trigger/wait.h"
#include "platform/backoffkit/backoff.h"
#include "platform/runtime/go_loop.h"
#include "quorvex/agency/agency.h"
#include "quorvex/codec.h"
#include "quorvex/v2/sorveldb/shared/errors.h"
#include "services/cluster/park.h"
#include "services/syncmaster/fenced_registry.h"
#include "services/syncmaster/keys.h"
#include "services/syncmaster/sync_master.h"

namespace vivodareze::services::syncmaster {
namespace {

// A claim on the leader cell lasts this long without renewal. A leader that stops without
// resigning can therefore keep the others waiting for up to 30 seconds.
constexpr Duration kLeaderTTL = seconds(30);
// Both loops pause this long when no agency connection can be had, so an outage does not turn them
// into busy loops.
constexpr Duration kAgencyRetry = seconds(1);
constexpr Duration kUpdateFailedDelay = seconds(5);
// The pause after a hand-back keeps this master out of the race long enough for another one to
// take the cell.
constexpr Duration kAfterResignDelay = seconds(15);
// Between resignation attempts once the back-off's budget is spent.
constexpr Duration kResignOutOfBudgetDelay = seconds(60);
// The value holds only until a pass picks another delay. It is the wait after a first pass that
// finds another master leading and reads its endpoint without trouble.
constexpr Duration kFirstLeaderCheck = seconds(1);
constexpr Duration kLeaderKnownDelay = seconds(5);
constexpr Duration kLeaderUnknownDelay = seconds(3);
constexpr Duration kEndpointReadTimeout = seconds(10);

// Without the random part the waits grow as 500 ms, 750 ms, 1125 ms and so on, up to 60 s. The
// factor of 0.5 spreads the first one over 250 to 750 ms, so masters that fail together do not
// retry in step.
backoffkit::ExponentialBackOffSettings ResignBackoffSettings() {
  return {.initial_interval = milliseconds(500),
          .randomization_factor = 0.5,
          .multiplier = 1.5,
          .max_interval = seconds(60),
          .max_elapsed_time = minutes(15)};
}

sorveldb::StatusTracker& Tracker() { return sorveldb::AgencyTracker(); }

}  // namespace

// Runs on its own thread for as long as run() does. Each turn waits for the delay, an agency
// leader check, a resignation or the end of the run, then either hands the cell back or tries to
// claim or renew it. The result reaches the other thread through the current leader ID and
// leaderChange; resign comes the other way, from runAsLeader.
void SyncMaster::runLeaderElection(const Context& ctx, trigger::Trigger& resign, trigger::Trigger& leaderChange) {
  GaugedLoop loop(ctx);
  Clock& clock = ctx.clock();
  agencykit::election::LeaderElectionCell cell(leaderIDKey, kLeaderTTL, clock);
  // Fenced writes through this cluster object now depend on the cell still naming this server.
  // Once another master holds the cell they fail with a failed precondition instead of overwriting
  // the new leader's data.
  deps_.Cluster->SetCondition(cell.GetLeaderCondition(serverID_));

  log::Logger log = masterLog_.With().Str("serverID", serverID_).Logger();
  log.Info().Msg("Trying to become leader...");
  backoffkit::ExponentialBackOff resignBackoff(ResignBackoffSettings(), clock);

  // Zero makes the first attempt happen at once, so a restarted master that still owns an
  // unexpired cell leads again without waiting.
  Duration delay{0};
  while (!ctx.IsDone()) {
    auto agency = deps_.Cluster->Agency(ctx);
    if (!agency) {
      Tracker().Track(log, Wrap(agency.error(), "get Agency failed"));
      (void)cluster::Park(loop, ctx, kAgencyRetry);
      continue;
    }

    ContextCase done(ctx);
    EventCase leaderCheck(deps_.Cluster->GetAgencyLeaderTrigger());
    TimerCase timer(clock, delay);
    // The event is kept in a variable because Park reports just one source. Asking the event
    // itself afterwards finds a resignation that fired together with the timer or the leader
    // check.
    Event resignEvent = resign.Done();
    EventCase resignCase(resignEvent);
    size_t woken = loop.Park({&done, &leaderCheck, &timer, &resignCase});
    timer.Stop();
    // The end of the run is tested before the resignation, so a master that is shutting down
    // leaves its cell to expire instead of handing it back.
    if (ctx.IsDone()) break;
    // A pending resignation is taken by Done() above: never let another
    // source that was ready at the same time swallow it.
    if (resignEvent.Fired()) {
      log.Info().Msg("Resigning leadership");
      // The run may be ending; the hand-back must not be cut short by that.
      auto resigned = cell.Resign(Context::Background(clock), **agency);
      // Successes are tracked too, as an empty error, so the tracker sees the agency recover as
      // well as fail.
      Tracker().Track(log, resigned ? Error() : resigned.error());
      delay = kAfterResignDelay;
      if (!resigned) {
        // A failed hand-back swaps the 15 s pause for the back-off's next interval, or for 60 s
        // when the back-off has none left to give.
        std::optional<Duration> next = resignBackoff.NextBackOff();
        delay = next.value_or(kResignOutOfBudgetDelay);
        log.Error().Err(resigned.error()).Msgf("Resigning leadership failed. Retrying in {}", FormatDuration(delay));
      }
      continue;
    }
    if (woken == 1) log.Debug().Msg("agency leader check triggered");

    // The comparison uses the shared ID, not a local copy, because run() clears it when a term
    // ends. If this master then wins again, the ID goes from empty to its own and leaderChange
    // still fires.
    const std::string before = getCurrLeaderServerID();
    auto updated = cell.Update(ctx, **agency, serverID_);
    Tracker().Track(log, updated ? Error() : updated.error());
    if (!updated) {
      log.Error().Err(updated.error()).Msgf("Update leader election failed. Retrying in {}",
                                            FormatDuration(kUpdateFailedDelay));
      // The stored leader ID stays untouched here, since a failed update tells nothing about who
      // holds the cell.
      delay = kUpdateFailedDelay;
      continue;
    }
    // The ID must be stored before the trigger fires: whoever leaderChange wakes reads it straight
    // away and would otherwise act on the old leader.
    setCurrLeaderServerID(updated->leader);
    delay = updated->delay;
    if (updated->leader != before) leaderChange.Fire();
  }
}

// Follows the election's result until the context ends. While another master leads, it keeps that
// master's endpoint up to date; when the ID becomes its own, it stays inside runAsLeader for the
// whole term and then goes back to following.
Result<void> SyncMaster::run(const Context& ctx) {
  GaugedLoop loop(ctx);
  setLeaderEndpoint("");
  trigger::Trigger resign;
  trigger::Trigger leaderChange;
  // The thread uses both triggers by reference. Being declared after them, it is destroyed and so
  // joined before they go; keep that order. The join returns because the election loop ends with
  // the same context.
  std::jthread election(
      [&, start = LoopStart(ctx)] { runLeaderElection(start.Pass(ctx), resign, leaderChange); });

  std::string lastLeaderID;
  std::string lastLeaderEndpoint;
  Duration delay = kFirstLeaderCheck;
  while (!ctx.IsDone()) {
    auto agency = deps_.Cluster->Agency(ctx);
    if (!agency) {
      (void)cluster::Park(loop, ctx, kAgencyRetry);
      continue;
    }
    std::string leaderID = getCurrLeaderServerID();
    // A known leader does not end the pass: its endpoint is read again below, so a changed address
    // is noticed within about 5 s even when the ID stays the same.
    if (leaderID.empty() || leaderID == lastLeaderID) {
      delay = kLeaderKnownDelay;
    } else if (leaderID == serverID_) {
      setLeaderEndpoint(config_.ServerEndpoint);
      masterLog_.Info().Str("new_leader_server", leaderID).Msg("Just became leader");
      auto led = runAsLeader(loop, ctx, resign, leaderChange);
      if (ctx.IsDone()) return Ok();
      if (!led) {
        masterLog_.Error().Err(led.error()).Msg("runAsLeader finished with error");
        delay = kLeaderUnknownDelay;
      }
      masterLog_.Info().Msg("runAsLeader finished");
      setLeaderEndpoint("");
      setCurrLeaderServerID("");
      // The empty ID ends up in lastLeaderID. Without that, winning the next election would look
      // like an unchanged leader and no new term would start.
      leaderID.clear();
      // The endpoint seen before this leadership is no longer the one shown:
      // the next leader's endpoint must be taken even when it is the same.
      lastLeaderEndpoint.clear();
    }

    if (leaderID.empty()) {
      // Nobody leads, so there is no endpoint key to read.
      delay = kLeaderUnknownDelay;
    } else {
      std::string endpoint;
      CancelScope call(WithTimeout(ctx, kEndpointReadTimeout));
      GaugedCall waiting(call.ctx());
      auto read = (*agency)->ReadKey(call, masterEndpointsKeyPrefix.CreateSubKey({leaderID}),
                                     quorvex::TargetOf(&endpoint));
      if (!read) {
        // A missing key is expected when a leader has not published its endpoint or its entry has
        // expired, so it is not logged. The endpoint shown so far stays, and the shorter delay
        // brings the next look sooner.
        if (!quorvex::agency::IsKeyNotFound(read.error())) {
          masterLog_.Error().Err(read.error()).Msg("failed to read leader endpoint");
        }
        delay = kLeaderUnknownDelay;
      } else if (endpoint != lastLeaderEndpoint) {
        setLeaderEndpoint(endpoint);
        lastLeaderEndpoint = endpoint;
      }
    }

    lastLeaderID = leaderID;
    // The delay is only an upper bound, as leaderChange cuts it short. The other wait on this
    // trigger, in returnIfLeadershipLost, runs on this same thread, so the two do not compete for
    // a firing.
    if (cluster::Park(loop, ctx, delay, &leaderChange) == trigger::Action::ContextDone) break;
  }
  return Ok();
}

// Carries out one term as leader and returns when it is over. Whatever the reason for leaving,
// including a failed initialisation, resign fires on the way out. Failing to record the program
// version does not stop the term.
Result<void> SyncMaster::runAsLeader(GaugedLoop& loop, const Context& ctx, trigger::Trigger& resign,
                                     trigger::Trigger& leaderChange) {
  // Destroyed last: the cell is handed back after the flag has dropped.
  Defer handBack([&] { resign.Fire(); });
  (void)updateProgramVersion(ctx);
  if (auto init = initializeLeaderServices(ctx); !init) return init;

  masterLog_.Info().Msg("Starting normal operations");
  // The flag goes up only after every service is initialised, because calls such as
  // IsDirectMQTokenValid use it to decide whether the local services may answer.
  isLeaderRunning_.store(1);
  Defer dropFlag([this] { isLeaderRunning_.store(0); });

  const LeaderServices& s = deps_.Services;
  // Turns a loop that returns nothing into a group task that reports success, so a service loop
  // that simply ends is not taken for a failure.
  auto service = [](auto body) {
    return [body](const Context& c) -> Result<void> {
      body(c);
      return Ok();
    };
  };
  TaskGroup group(ctx);
  GoLoop(group, service([&s](const Context& c) { s.workers->RunWorkerExpirationLoop(c); }));
  GoLoop(group, service([this, &s](const Context& c) { s.workers->RunConfigurationLoop(c, deps_.Cluster->Configuration()); }));
  GoLoop(group, service([&s](const Context& c) { s.synchronization->RunSynchronizationLoop(c); }));
  GoLoop(group, service([&s](const Context& c) { s.tasks->RunAssignmentLoop(c); }));
  GoLoop(group, service([&s](const Context& c) { s.tasks->RunCleanupLoop(c); }));
  GoLoop(group, service([&s](const Context& c) { s.mq->RunDeleteTopicsLoop(c); }));
  GoLoop(group, service([&s](const Context& c) { s.synchronization->RunUpdateMQConfig(c); }));
  GoLoop(group, service([&s](const Context& c) { s.directMQ->RemoveExpiredTokenLoop(c); }));
  // This thread watches the leadership while the services run, parked between
  // leader changes: it ends the term on the first failure (leadership lost,
  // the run's end, a service that could not start), as the group's first
  // error would.
  auto watched = returnIfLeadershipLost(loop, group.context(), leaderChange);
  // The loops use this object and its services by reference, so they are cancelled and waited for
  // before the flag drops and the cell is handed back. An error from the group takes precedence
  // over the watcher's.
  group.Cancel();
  if (auto waited = group.Wait(); !waited) return waited;
  return watched;
}

// Runs at the start of each term on the same service objects and stops at the first failure,
// leaving the later services alone. Some services receive pointers to ones that are initialised
// after them, such as mq to directMQ and workers to tasks, so the order of the calls matters.
Result<void> SyncMaster::initializeLeaderServices(const Context& ctx) {
  const LeaderServices& s = deps_.Services;
  cluster::Cluster& local = *deps_.Cluster;
  auto localEndpoints = [this](bool internal) { return LocalMasterEndpoints(internal); };

  if (auto r = s.mq->Initialize(ctx, MQServiceDeps{.logs = deps_.LogService.get(),
                                                   .localMQ = deps_.LocalMQ,
                                                   .agency = &local,
                                                   .getLocalMasterEndpoint = localEndpoints,
                                                   .getCACertificate = [this] { return CACertificate(); },
                                                   .directMQ = s.directMQ.get(),
                                                   .topicUsage = this});
      !r) {
    return r;
  }
  if (auto r = s.workers->Initialize(ctx, WorkerServiceDeps{.certValidFor = config_.WorkerCertValidFor,
                                                            .logs = deps_.LogService.get(),
                                                            .agency = &local,
                                                            .tasks = s.tasks.get(),
                                                            .listener = this});
      !r) {
    return r;
  }
  auto* synchronization = s.synchronization.get();
  if (auto r = s.tasks->Initialize(
          ctx, TaskServiceDeps{.logs = deps_.LogService.get(),
                               .dbservers = &local,
                               .agency = &local,
                               .getRemoteMessageQueueConfig =
                                   [synchronization](const Context& c, const std::string& targetID) {
                                     return synchronization->RemoteMessageQueueConfig(c, targetID);
                                   },
                               .workers = s.workers.get(),
                               .listener = this});
      !r) {
    return r;
  }
  // The dynamic_cast yields null if the task service does not also implement
  // synchronizationTaskAPI.
  if (auto r = s.synchronization->Initialize(
          ctx, *deps_.LogService,
          synchronizationServiceConfig{.clientCache = &clientCache_,
                                       .getMasterEndpoint = localEndpoints,
                                       .myChannelPrefix = config_.ChannelPrefix,
                                       .agency = &local,
                                       .database = local.Client(),
                                       .tasks = s.tasks.get(),
                                       .mq = s.mq.get(),
                                       .taskAPI = dynamic_cast<synchronizationTaskAPI*>(s.tasks.get()),
                                       .excludeRootUser = config_.Cluster.ExcludeRootUser,
                                       .IncomingSyncDisallowed = config_.IncomingSyncDisallowed,
                                       .UseFixedSourceEndpoints = config_.UseFixedSourceEndpoints});
      !r) {
    return r;
  }
  s.synchronization->SetDBServer(&local);
  return s.directMQ->Initialize(ctx, DirectMQServiceDeps{.logs = deps_.LogService.get(),
                                                         .tokenTTL = config_.DirectMQTokenTTL,
                                                         .agency = &local,
                                                         .master = this,
                                                         .tasks = s.tasks.get(),
                                                         .workers = s.workers.get()});
}

// Has no successful outcome: it returns the context's error, or a 412 (Precondition Failed) once
// the ID is no longer this server's. A firing that leaves the ID unchanged, such as a late one
// from this master's own win, just sends it back to waiting.
Result<void> SyncMaster::returnIfLeadershipLost(GaugedLoop& loop, const Context& ctx,
                                                trigger::Trigger& leaderChange) {
  while (true) {
    ContextCase done(ctx);
    EventCase changed(leaderChange.Done());
    if (loop.Park({&done, &changed}) == 0 || ctx.IsDone()) return Failure(ctx.Err());
    if (getCurrLeaderServerID() != serverID_) {
      return Failure(Error(std::make_shared<quorvex::v2::sorveldb::shared::SorvelError>(true, 412, 0, "We're no longer the leader")));
    }
  }
}

// Each attempt fetches the agency and reads the key afresh. Equal versions end it without a write,
// a missing key counts as a difference, and another read error fails the attempt.
Result<void> SyncMaster::updateProgramVersion(const Context& ctx) {
  KeyChanges changes{quorvex::agency::NewKeySet(programVersionKey, quorvex::BodyOf(config_.ProgramVersion), Duration(0))};
  return sorveldb::UpdateAgencyRetry(
      ctx, changes,
      [this](const Context& attempt, const KeyChanges& keys) -> Result<void> {
        auto agency = deps_.Cluster->Agency(attempt);
        if (!agency) {
          Tracker().Track(masterLog_, agency.error());
          return Failure(agency.error());
        }
        std::string stored;
        auto read = (*agency)->ReadKey(attempt, programVersionKey, quorvex::TargetOf(&stored));
        if (!read && !quorvex::agency::IsKeyNotFound(read.error())) {
          Tracker().Track(masterLog_, read.error());
          masterLog_.Error().Err(read.error()).Msg("Failed to read program version");
          return read;
        }
        if (read && stored == config_.ProgramVersion) return Ok();
        return sorveldb::WriteTransaction(attempt, keys, *deps_.Cluster, nullptr, masterLog_);
      },
      agencyWriteTimeout);
}

}  // namespace vivodareze::services::syncmaster
