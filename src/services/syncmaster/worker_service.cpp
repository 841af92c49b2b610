/*
 * Runs the leader's worker registry: registration, renewal, removal, expiry and the push of the
 * JWT secret to workers. A request that is not a renewal gets a provisional registration, then a
 * role check by calling the worker, then a place in the write queue, where one writer at a time
 * saves it and swaps it into memory. mutex_ guards the registry, checks_mu_ the registrations
 * under way and writes_mu_ the queue. Initialize has to succeed before the other methods and the
 * two loops are used.
 */
#include "services/syncmaster/worker_service.h"

#include <future>

#include "client/client_worker_api.h"
#include "client/status_error.h"
#include "pkg/backoff/error_backoff.h"
#include "pkg/retry/retry.h"
#include "pkg/sorveldb/status_tracker.h"
#include "pkg/trigger/wait.h"
#include "platform/runtime/executor.h"
#include "quorvex/agency/agency.h"
#include "quorvex/codec.h"
#include "services/cluster/park.h"
#include "services/syncmaster/fenced_registry.h"
#include "services/syncmaster/keys.h"
#include "services/syncmaster/metrics.h"
#include "services/syncmaster/registry_load.h"
#include "services/syncmaster/role_check.h"

namespace vivodareze::services::syncmaster {
namespace {

constexpr Duration kLoadTimeout = seconds(60);
constexpr Duration kPushRetry = seconds(1);

void CountRegistration(const std::string& op, const std::string& result) {
  PackageMetrics().workerRegistration->WithLabelValues({op, result}).Inc();
}

}  // namespace

Result<WorkerRegistry> workerService::loadWorkerState(const Context& ctx) {
  auto loaded = LoadRegistry<WorkerRegistry>(ctx, *agency_,
                                             {.key = workerRegistryKey,
                                              .counters = *PackageMetrics().workerStorage,
                                              .readFailed = "Failed to read worker state",
                                              .empty = "Read empty worker state",
                                              .valid = "Read worker state"},
                                             workersLog_);
  if (!loaded) return Failure(loaded.error());
  // Nothing stored yet is no error: the leader starts with an empty registry.
  if (!*loaded) return WorkerRegistry{};
  WorkerRegistry registry = std::move(**loaded);
  // Leases are not stored, so without a new one the expiry loop would take every loaded worker for
  // expired. The 70 s exceed the 60 s lease a worker last got by 10 s, which leaves it time to
  // renew with the new leader.
  const auto lease = record::Timestamp::FromTime(now() + kWorkerLeaseAfterLoad);
  for (auto& [id, w] : registry.Workers) {
    // A record that has just the numeric ID gets the text form, 42 becoming "42". With an empty
    // ServerID it would not be valid, and the next Clone would drop it.
    if (w.ServerID.empty()) w.ServerID = std::to_string(w.ServerIDDeprecated);
    w.expiresAt = lease;
  }
  return registry;
}

Result<void> workerService::Initialize(const Context& ctx, const WorkerServiceDeps& deps) {
  workerCertValidFor_ = deps.certValidFor;
  workersLog_ = deps.logs->MustGetLogger("master.workers");
  caLog_ = deps.logs->MustGetLogger("master.workers.ca");
  agency_ = deps.agency;
  taskAPI_ = deps.tasks;
  listenerAPI_ = deps.listener;
  // Kept as a pointer, so the context's clock has to outlive this service.
  clock_ = &ctx.clock();
  // The expiration loop takes its reference when it starts, so it must start after this line to
  // wait on the trigger that renew fires.
  expiredWorkers_ = std::make_shared<trigger::Trigger>();

  // The CA comes before the registrations because clients to the workers are made with its
  // certificate.
  if (auto ca = ca_.initializeCA(ctx, *agency_, caLog_); !ca) return Failure(Wrap(ca.error(), "initializeCA failed"));

  workersLog_.Info().Msg("Loading existing worker registrations...");
  // Read into a local value without mutex_, since the retries may last 60 s. state_ is replaced
  // once a read has succeeded.
  WorkerRegistry loaded;
  auto r = retry::Retry(
      [&]() -> Result<void> {
        auto state = loadWorkerState(ctx);
        if (!state) return Failure(Wrap(state.error(), "loadWorkerState failed"));
        loaded = std::move(*state);
        return Ok();
      },
      kLoadTimeout, ctx.clock());
  if (!r) return Failure(Wrap(r.error(), "Retry failed"));
  std::unique_lock lock(mutex_);
  state_ = std::move(loaded);
  PackageMetrics().workers->Set(static_cast<double>(state_.Workers.size()));
  return Ok();
}

// Writes the whole registry as one value. Both callers hold mutex_ exclusively from their copy to
// the swap, so two changes can't overwrite each other.
Result<void> workerService::saveWorkerState(const Context& ctx, const WorkerRegistry& registry,
                                            const log::Logger& log) {
  sorveldb::AgencySaveNotify notifier(PackageMetrics().workerStorage, "Failed to save worker state");
  KeyChanges changes{quorvex::agency::NewKeySet(workerRegistryKey, quorvex::BodyOf(registry), Duration(0))};
  return WriteFenced(ctx, changes, *agency_, &notifier, log);
}

client::WorkerRegistrationResponse workerService::response(const WorkerRegistration& w) const {
  client::WorkerRegistrationResponse r;
  r.Registration = w.AsClientWorkerRegistration();
  r.MessageTimeout = taskAPI_ != nullptr ? taskAPI_->MessageTimeout() : Duration(0);
  // The time left, not the full lease: about 60 s right after a renewal.
  r.ExpiresDuration = w.expiresAt.ToTime() - now();
  return r;
}

// Reads state_ without locking, so the caller must hold mutex_. Workers whose lease has passed
// count until they are removed.
void workerService::countWorkers() { PackageMetrics().workers->Set(static_cast<double>(state_.Workers.size())); }

// One registration on its way: what the worker asked, and, once it is new
// to the registry, the registration made for it.
struct workerService::pendingRegistration {
  // A placeholder until the role check starts; then it is the request's context with the service's
  // clock and its own cancel.
  Context ctx = Context::Background();
  std::string endpoint, token, hostID, affinity;
  log::Logger log;
  server::WorkerRegistrationDone done;
  WorkerRegistration fresh;
  // The key in checks_ under which release finds this registration.
  uint64_t check = 0;
};

workerService::~workerService() {
  // The cancel functions are copied and called without checks_mu_: a cancel that led straight into
  // release would otherwise wait for a lock its own thread holds.
  std::vector<CancelFunc> ends;
  {
    std::lock_guard lock(checks_mu_);
    for (const auto& [number, end] : checks_) ends.push_back(end);
  }
  for (const CancelFunc& end : ends) end();
  std::unique_lock lock(checks_mu_);
  // The role callback and the writer use this object, so it may not go until each pending
  // registration has been answered and released.
  checks_ended_.wait(lock, [this] { return checks_.empty(); });
}

// Changes leases in state_, so the caller must hold mutex_ exclusively. Nothing is written to the
// agency, as leases live in memory only.
std::optional<WorkerRegistration> workerService::renew(const pendingRegistration& p) {
  auto extended = state_.extendWorkerExpiration(p.endpoint, p.token, p.hostID, p.affinity, now());
  if (!extended.expired.empty()) {
    p.log.Warn().Strs("expiredWorkers", extended.expired).Msg("found expired workers");
    // Wakes the expiration loop, so that registrations replaced at this endpoint are removed
    // without waiting out its pause.
    expiredWorkers_->Fire();
  }
  if (!extended.found) return std::nullopt;
  CountRegistration("update", "success");
  return extended.registration;
}

Result<client::WorkerRegistrationResponse> workerService::RegisterWorker(const Context& ctx,
                                                                        const std::string& endpoint,
                                                                        const std::string& token,
                                                                        const std::string& hostID,
                                                                        const std::string& affinity) {
  // The promise is shared with the callback, so it lives as long as either side still needs it.
  // The caller's thread blocks until the registration is answered.
  auto answered = std::make_shared<std::promise<Result<client::WorkerRegistrationResponse>>>();
  auto answer = answered->get_future();
  RegisterWorkerAsync(ctx, endpoint, token, hostID, affinity,
                      [answered](Result<client::WorkerRegistrationResponse> r) { answered->set_value(std::move(r)); });
  return answer.get();
}

void workerService::RegisterWorkerAsync(const Context& ctx, const std::string& endpoint, const std::string& token,
                                        const std::string& hostID, const std::string& affinity,
                                        server::WorkerRegistrationDone done) {
  if (endpoint.empty()) return done(Failure(WithMessage(client::BadRequestError, "missing endpoint")));
  auto p = std::make_shared<pendingRegistration>(pendingRegistration{
      .endpoint = endpoint,
      .token = token,
      .hostID = hostID,
      .affinity = affinity,
      .log = workersLog_.With().Str("endpoint", endpoint).Str("dbServerAffinity", affinity).Str("host", hostID).Logger(),
      .done = std::move(done)});

  // Renewal, or the new registration computed on a copy.
  std::optional<Result<client::WorkerRegistrationResponse>> answeredNow;
  {
    std::unique_lock lock(mutex_);
    // The new registration is made on a temporary copy that is thrown away; only fresh is kept. If
    // the role check or the write fails later, state_ has no trace of it.
    if (auto known = renew(*p)) {
      p->log.Debug().Str("worker", known->ID).Msg("updating worker registration");
      answeredNow = response(*known);
    } else if (auto made = state_.Clone().registerWorker(endpoint, token, hostID, affinity, now()); !made) {
      p->log.Error().Err(made.error()).Msg("failed to register worker");
      answeredNow = Failure(made.error());
    } else {
      p->fresh = *made;
    }
  }
  // Answered after mutex_ is released, so a callback that calls the service again does not wait
  // for a lock its own thread holds.
  if (answeredNow) return p->done(std::move(*answeredNow));
  p->log = p->log.With().Str("worker", p->fresh.ID).Logger();
  p->log.Info().Msg("Registering worker");

  // The worker is not in state_ yet, so WorkerClient would not find it; the client is made from
  // the provisional registration.
  auto workerClient = p->fresh.CreateWorkerClient(ca_.CACertificate());
  if (!workerClient) {
    p->log.Error().Err(workerClient.error()).Msg("Creating worker client failed. Check worker configuration");
    return p->done(Failure(workerClient.error()));
  }
  // From here the registration ends with the service at the latest; its
  // waits and pauses are on the service's clock.
  CancelContext own = WithCancel(WithClock(ctx, *clock_));
  p->ctx = own.ctx;
  {
    std::lock_guard lock(checks_mu_);
    // Entered before the role check starts. If the callback came first, its release would find
    // nothing, and the entry added afterwards would keep the destructor waiting forever.
    p->check = nextCheck_++;
    checks_.emplace(p->check, own.cancel);
  }
  // From here the registration is answered and released on one of two ways: through answer when
  // the check fails, or by the writer after queueWrite.
  CheckWorkerRole(p->ctx, std::move(*workerClient), workerTimeout, [this, p](Result<void> role) {
    if (!role) {
      p->log.Error().Err(role.error()).Msg("Role callback to worker failed. Check network");
      return answer(*p, Failure(Wrap(role.error(), "retry failed")));
    }
    queueWrite(p);
  });
}

void workerService::queueWrite(std::shared_ptr<pendingRegistration> p) {
  {
    std::lock_guard lock(writes_mu_);
    writes_.push_back(std::move(p));
    // A writer is at work and will reach this entry. The flag is read and set under the lock that
    // guards the queue, so there is at most one writer.
    if (writing_) return;
    writing_ = true;
  }
  // If the executor does not accept the job, the queue is written on this thread; otherwise
  // writing_ would stay set and the queued registrations would never be answered.
  if (!Executor::Shared().Submit([this] { writeRegistrations(); })) writeRegistrations();
}

// Expects a queue that is not empty and writing_ set, as queueWrite leaves them.
void workerService::writeRegistrations() {
  std::shared_ptr<pendingRegistration> p;
  {
    std::lock_guard lock(writes_mu_);
    p = std::move(writes_.front());
    writes_.pop_front();
  }
  while (p) {
    p->done(applyRegistration(*p));
    std::shared_ptr<pendingRegistration> next;
    {
      std::lock_guard lock(writes_mu_);
      // Finding the queue empty and clearing the flag happen under one lock. A queueWrite at this
      // moment either adds its entry in time to be seen here or finds the flag cleared and starts
      // a new writer.
      if (writes_.empty()) {
        writing_ = false;
      } else {
        next = std::move(writes_.front());
        writes_.pop_front();
      }
    }
    // Last: once no registration is left, the service may go.
    release(p->check);
    // If there is a next one, its own entry is still in checks_, which keeps the service alive for
    // another round. If not, the loop ends without touching a member again.
    p = std::move(next);
  }
}

// Two requests from the same worker can both pass the first renewal without a match and get
// different IDs. The first to arrive here is saved; the second then matches that entry in renew,
// returns its ID and drops its own.
Result<client::WorkerRegistrationResponse> workerService::applyRegistration(const pendingRegistration& p) {
  std::unique_lock lock(mutex_);
  // Meanwhile the same worker may have registered, or others may have come
  // and gone: apply the registration to the registry as it is now.
  if (auto known = renew(p)) return response(*known);
  WorkerRegistry copy = state_.Clone();
  // The lease in fresh began when the request came in, so a role check of 5 s leaves 55 s of it.
  copy.Workers[p.fresh.ID] = p.fresh;
  if (auto saved = saveWorkerState(p.ctx, copy, p.log); !saved) {
    p.log.Error().Err(saved.error()).Msg("Failed to save worker state");
    return Failure(Wrap(saved.error(), "failed writing to the agency"));
  }
  // Reached after the agency has accepted the copy; a failed write returns above and leaves memory
  // as it was.
  state_ = std::move(copy);
  p.log.Info().Msg("Registered worker");
  PackageMetrics().workerRegistrations->Inc();
  CountRegistration("register", "success");
  countWorkers();
  // Called with mutex_ held, so the listener must not call back on this thread into a method that
  // takes it.
  if (listenerAPI_ != nullptr) listenerAPI_->WorkerRegisteredOrUnregistered();
  return response(p.fresh);
}

void workerService::answer(const pendingRegistration& p, Result<client::WorkerRegistrationResponse> r) {
  // Answer first, then release: the destructor waits for the release, so the service still exists
  // while the callback runs.
  p.done(std::move(r));
  release(p.check);
}

void workerService::release(uint64_t check) {
  std::lock_guard lock(checks_mu_);
  if (auto it = checks_.find(check); it != checks_.end()) {
    // The work is over by now, so this cancel just ends the registration's own context.
    it->second();
    checks_.erase(it);
  }
  // Notified with the lock still held, so the waiting destructor can't go on and destroy the
  // condition variable during this call.
  checks_ended_.notify_all();
}

Result<void> workerService::UnregisterWorker(const Context& ctx, const std::string& workerID, bool expired) {
  log::Logger log = workersLog_.With().Str("worker", workerID).Bool("expired", expired).Logger();
  if (workerID.empty()) return Failure(WithMessage(client::BadRequestError, "missing id"));
  // The expiry loop found the lease over; a renewal may come at any moment
  // until the removal is written, and a removed worker ends itself when it
  // renews. So the lease is looked at again under the write lock.
  auto renewed = [&] {
    auto it = state_.Workers.find(workerID);
    // Applies to removals by the expiry loop alone; an explicit request removes the worker
    // whatever its lease. An unknown ID gives false and fails further down as not found.
    return expired && it != state_.Workers.end() && !it->second.IsExpired(now());
  };
  {
    std::shared_lock lock(mutex_);
    if (renewed()) return Ok();
  }
  log.Info().Msg("Unregistering worker");
  // Runs without mutex_, so the task service can ask for workers meanwhile. If it fails, the
  // registration stays and the removal can be tried again.
  if (auto r = taskAPI_->RemoveTaskAssignmentsTo(ctx, workerID); !r) {
    log.Error().Err(r.error()).Msg("Failed to remove tasks assignments for worker");
    return Failure(WithMessage(client::InternalServerError, "failed to remove tasks assignments for worker"));
  }
  std::unique_lock lock(mutex_);
  // The task assignments are already gone at this point; what stays is the registration with its
  // renewed lease.
  if (renewed()) {
    log.Warn().Msg("Worker renewed its registration while being removed; it stays");
    return Ok();
  }
  // Clone leaves out invalid entries, so one of those is answered as unknown here.
  // FirstExpiredWorker skips them too, which keeps the expiry loop from trying such an entry again
  // and again.
  WorkerRegistry copy = state_.Clone();
  if (copy.Workers.erase(workerID) == 0) {
    log.Error().Msg("Failed to unregister worker: worker not found");
    CountRegistration("unregister", "failed");
    return Failure(WithMessage(client::NotFoundError, "unknown worker id"));
  }
  if (auto saved = saveWorkerState(ctx, copy, log); !saved) {
    log.Error().Err(saved.error()).Msg("Failed to save worker state");
    CountRegistration("unregister", "failed");
    return Failure(WithMessage(client::InternalServerError, "failed to save worker state in the agency"));
  }
  state_ = std::move(copy);
  if (listenerAPI_ != nullptr) listenerAPI_->WorkerRegisteredOrUnregistered();
  PackageMetrics().workerUnregistrations->Inc();
  CountRegistration("unregister", "success");
  countWorkers();
  log.Info().Int("worker-count", static_cast<int64_t>(state_.Workers.size())).Msg("Worker has been removed");
  return Ok();
}

std::vector<client::WorkerRegistration> workerService::RegisteredWorkers(bool includeExpired) const {
  std::shared_lock lock(mutex_);
  std::vector<client::WorkerRegistration> out;
  for (const auto& [id, w] : state_.Workers) {
    // The lease is compared with the clock on each call, so a worker disappears from the short
    // list once it expires, even before the loop removes it.
    if (w.IsValid() && (includeExpired || !w.IsExpired(now()))) out.push_back(w.AsClientWorkerRegistration());
  }
  return out;
}

Result<client::WorkerRegistration> workerService::RegisteredWorker(const std::string& workerID) const {
  std::shared_lock lock(mutex_);
  // Finds expired workers as well, unlike WorkerClient, as long as they have not been removed.
  auto it = state_.Workers.find(workerID);
  if (it == state_.Workers.end()) return Failure(WithMessagef(client::NotFoundError, "worker '{}' not found", workerID));
  return it->second.AsClientWorkerRegistration();
}

std::vector<WorkerRegistration> workerService::GetWorkers() {
  std::shared_lock lock(mutex_);
  std::vector<WorkerRegistration> out;
  for (const auto& [id, w] : state_.Workers) {
    // These copies include the token, unlike those from RegisteredWorkers.
    if (w.IsValid() && !w.IsExpired(now())) out.push_back(w);
  }
  return out;
}

std::vector<std::string> workerService::WorkerIDs() {
  std::vector<std::string> out;
  for (const auto& w : GetWorkers()) out.push_back(w.ID);
  return out;
}

int workerService::WorkerCount() {
  std::shared_lock lock(mutex_);
  // Counts all entries, expired ones included, so it can be higher than the number of IDs from
  // WorkerIDs.
  return static_cast<int>(state_.Workers.size());
}

Result<std::shared_ptr<client::API>> workerService::WorkerClient(const Context&, const std::string& workerID) {
  std::shared_lock lock(mutex_);
  auto it = state_.Workers.find(workerID);
  // An expired worker is answered as not found although its entry may still be there.
  if (it == state_.Workers.end() || !it->second.IsValid() || it->second.IsExpired(now())) {
    return Failure(WithMessagef(client::NotFoundError, "worker '{}' not found", workerID));
  }
  return it->second.CreateWorkerClient(ca_.CACertificate());
}

void workerService::RunWorkerExpirationLoop(const Context& ctx) {
  GaugedLoop loop(ctx);
  auto backoff = backoff::NewErrorBackoff(milliseconds(100), seconds(5), 2, true);
  std::shared_ptr<trigger::Trigger> expired = expiredWorkers_;
  while (!ctx.IsDone()) {
    std::string first;
    {
      std::shared_lock lock(mutex_);
      first = state_.FirstExpiredWorker(now());
    }
    Duration delay;
    // One worker per round. After a failure the same ID comes up again in a later round if its
    // lease is still over, and the backoff sets the pause.
    if (!first.empty()) {
      auto r = UnregisterWorker(ctx, first, true);
      delay = r ? backoff.Reset() : backoff.Next(r.error());
    } else {
      delay = backoff.Next(Error());
    }
    // The pause also ends when renew fires the trigger, so replaced registrations are handled
    // early.
    if (cluster::Park(loop, ctx, delay, expired.get()) == trigger::Action::ContextDone) return;
  }
}

Result<void> workerService::pushConfiguration(const Context& ctx, const std::string& secret) {
  bool failed = false;
  // A copy of the list, so mutex_ is not held during the calls to workers. A worker that goes away
  // in between fails in WorkerClient and counts as a failed push.
  for (const auto& w : RegisteredWorkers(false)) {
    auto c = WorkerClient(ctx, w.ID);
    if (!c) {
      workersLog_.Error().Err(c.error()).Msgf("can not create client for worker {}", w.ID);
      failed = true;
      continue;
    }
    if (auto r = (*c)->Worker().Configure(ctx, secret); !r) {
      workersLog_.Error().Err(r.error()).Msgf("worker {} has not changed configuration", w.ID);
      // One failure does not stop the round, but it makes the caller repeat it for all workers,
      // including those that already took the secret.
      failed = true;
      continue;
    }
    workersLog_.Info().Msgf("worker {} has changed configuration", w.ID);
  }
  if (failed) return Failure(New("configuration push failed"));
  return Ok();
}

void workerService::RunConfigurationLoop(const Context& ctx, cluster::ConfigurationCreator& config) {
  GaugedLoop loop(ctx);
  while (true) {
    ContextCase done(ctx);
    EventCase changed(config.IsChanged());
    // Index 0 is the context. It is checked once more because a change may be reported when the
    // context has ended too.
    if (loop.Park({&done, &changed}) == 0 || ctx.IsDone()) return;
    while (true) {
      // Read anew for each attempt, so a retry pushes the secret as it is then and not the one
      // that failed.
      std::string secret = config.GetJWTSecret();
      // Workers refuse an empty secret (they would sign their calls to the
      // cluster with an empty key): pushing it would only be refused again
      // every second. Said once; the next change is pushed as usual.
      if (secret.empty()) {
        workersLog_.Warn().Msg("the cluster JWT secret is empty; it is not pushed to the workers");
        break;
      }
      if (pushConfiguration(ctx, secret)) break;
      if (cluster::Park(loop, ctx, kPushRetry) == trigger::Action::ContextDone) return;
    }
  }
}

Result<WorkerCertificate> workerService::CreateWorkerTLSCertificate(const std::string& host) const {
  return ca_.CreateWorkerTLSCertificate(host, workerCertValidFor_);
}

}  // namespace vivodareze::services::syncmaster
