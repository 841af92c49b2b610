// The registration loop: register, renew at a third of the lease, and
// unregister when the run ends.
#include <limits>

#include <fmt/format.h>

#include "client/client_master_api.h"
#include "client/status_error.h"
#include "pkg/retry/retry.h"
#include "pkg/trigger/wait.h"
#include "services/syncworker/sync_worker.h"

namespace vivodareze::services::syncworker {

namespace {

constexpr Duration kRegisterTimeout = seconds(20);
constexpr Duration kRegisterRetryDelay = seconds(1);

}  // namespace

Result<void> SyncWorker::runRegistrationLoop(const Context& ctx) {
  log::Logger log = logging::With(ctx, registration_log_).Logger();
  for (;;) {
    log.Debug().Msg("Registering worker with master...");
    Duration delay = kRegisterRetryDelay;
    auto next = registerWorker(ctx, log);
    if (next) {
      delay = *next;
    } else if (Is(next.error(), ErrRegistrationHasChanged)) {
      log.Error().Err(next.error()).Msg("Registration changed, stopping worker");
      return Failure(next.error());
    } else {
      log.Info().Err(next.error()).Msg("Registration failed, retrying");
    }
    if (trigger::WaitWithContext(ctx, delay) == trigger::Action::ContextDone) break;
  }

  if (std::string worker_id = getWorkerID(); !worker_id.empty()) {
    log.Info().Msg("Unregistering worker");
    unregisterWorker(worker_id, log.With().Str("worker", worker_id).Logger());
  }
  return Ok();
}

Result<Duration> SyncWorker::registerWorker(const Context& ctx, const log::Logger& log) {
  if (!leaseHeld()) log.Warn().Msg("Registration has lapsed; tasks take no messages until it is renewed");
  client::WorkerRegistrationResponse answer;
  Time asked{};
  // On the run's context: a worker that stops gives up registering at once.
  auto registered = retry::RetryWithContext(
      ctx,
      [&](const Context& attempt) -> Result<void> {
        asked = clock_.Now();
        auto r = master_client_->Master().RegisterWorker(attempt, config_.MyEndpoint, master_auth_token_, host_id_,
                                                         config_.DBServerAffinity);
        if (!r) return Failure(r.error());
        answer = std::move(*r);
        return Ok();
      },
      kRegisterTimeout);
  if (!registered) {
    log.Debug().Err(registered.error()).Msg("RegisterWorker failed");
    return Failure(registered.error());
  }
  if (auto valid = answer.Validate(); !valid) {
    log.Error().Err(valid.error()).Msg("RegisterWorker returned invalid registration");
    return Failure(valid.error());
  }
  if (checkRegistration(answer.Registration, log)) return Failure(ErrRegistrationHasChanged);
  lease_until_ns_.store(answer.ExpiresDuration > Duration::zero()
                            ? (asked + answer.ExpiresDuration).time_since_epoch().count()
                            : std::numeric_limits<int64_t>::max());
  tasks_.SetMessageTimeout(answer.MessageTimeout);
  // A lease the master did not state (or states as under 3 s) is renewed
  // every second rather than in a busy loop.
  return std::max(answer.ExpiresDuration / 3, kRegisterRetryDelay);
}

bool SyncWorker::checkRegistration(const client::WorkerRegistration& answer, const log::Logger& log) {
  std::unique_lock lock(registration_mu_);
  if (worker_id_.empty() && server_id_ == 0) {
    worker_id_ = answer.ID;
    server_id_ = answer.ServerID;
    return false;
  }
  if (worker_id_ == answer.ID && server_id_ == answer.ServerID) return false;
  log.Error()
      .Str("workerID", worker_id_)
      .Str("new-workerID", answer.ID)
      .Str("serverID", std::to_string(server_id_))
      .Str("new-serverID", std::to_string(answer.ServerID))
      .Msg("RegisterWorker returned changed registration data");
  return true;
}

void SyncWorker::unregisterWorker(const std::string& worker_id, const log::Logger& log) {
  // The run's context has ended: a context of its own bounds the whole
  // unregistration, and each call gets a third of it, so that a master that
  // takes the call and never answers cannot hold up the stop.
  CancelScope unregistering(WithTimeout(Context::Background(clock_), kUnregisterTimeout));
  auto r = retry::RetryWithContext(
      unregistering,
      [&](const Context& attempt) -> Result<void> {
        auto done = master_client_->Master().UnregisterWorker(attempt, worker_id);
        if (done) return Ok();
        if (client::IsStatusErrorWithCode(done.error(), 404)) {
          log.Warn().Err(done.error()).Msg("UnregisterWorker failed because of NotFound");
          return Ok();
        }
        log.Debug().Err(done.error()).Msg("UnregisterWorker failed");
        return Failure(done.error());
      },
      kUnregisterTimeout, {static_cast<int>(kUnregisterTimeout / kUnregisterCallTimeout)});
  if (!r) log.Warn().Err(r.error()).Msg("Failed to unregister worker");
}

}  // namespace vivodareze::services::syncworker
