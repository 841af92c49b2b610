/*
 * Passes direct message reads and commits that reach a master on to the worker that has the
 * channel's task. A request takes the worker from a cache by channel or, on a miss, asks the
 * masters for the task and its worker, then calls that worker with the reader's own token. A
 * failed call may drop the cache entry, so that the next request looks the worker up again. Held
 * fetches answer through a callback and are counted, and destruction waits for them. Two loops
 * keep the master endpoints and the cache current; until Initialize has set the master client,
 * they only pause and try again.
 */
#include "services/syncmaster/direct_mq_proxy.h"

#include <algorithm>

#include "client/client_http.h"
#include "client/client_master_api.h"
#include "client/client_worker_api.h"
#include "client/status_error.h"
#include "pkg/trigger/wait.h"
#include "services/cluster/park.h"
#include "services/server/context.h"

namespace vivodareze::services::syncmaster {
namespace {

// Both loops make their first pass without a wait, so this is the value that Longer starts from:
// 90 s becomes 135 s.
constexpr Duration kLoopFirstDelay = seconds(90);
constexpr Duration kLoopMinDelay = seconds(5);
constexpr Duration kLoopMaxDelay = seconds(300);
constexpr Duration kEndpointsChangedDelay = milliseconds(7500);
constexpr Duration kNoMasterClientEndpointsDelay = seconds(5);
constexpr Duration kNoMasterClientCacheDelay = seconds(10);

Duration Longer(Duration d) {
  // Grows by half within the limits: 90 s, 135 s, 202.5 s, then 300 s instead of 303.75 s.
  // Multiplying by 1.5 gives a floating-point duration, which has to be cast back before the
  // clamp.
  return std::clamp(std::chrono::duration_cast<Duration>(d * 1.5), kLoopMinDelay, kLoopMaxDelay);
}

// Both conditions are needed: a cancellation error under a context that still runs is treated as
// an ordinary failure.
bool Cancelled(const Context& ctx, const Error& err) { return ctx.IsDone() && Is(err, ErrCanceled); }

// The worker's messages as the route answers them; their bytes are moved.
std::vector<server::DirectMQMessage> ServerMessages(std::vector<client::DirectMQMessage>& messages) {
  std::vector<server::DirectMQMessage> out;
  out.reserve(messages.size());
  for (auto& m : messages) {
    out.push_back(server::DirectMQMessage{
        .Offset = m.Offset, .Message = std::make_shared<const std::string>(std::move(m.Message.text))});
  }
  return out;
}

}  // namespace

// With these statuses the cached worker is given up and looked up again. Others, such as 503, keep
// the entry, as do errors that carry no status.
bool isRemoveCacheEntryNeeded(const Error& err) {
  for (int code : {401, 412, 400, 404}) {
    if (client::IsStatusErrorWithCode(err, code)) return true;
  }
  return false;
}

Result<void> directMQProxyService::Initialize(logging::Service& logs, client::ClientCache&,
                                              directMQProxyMasterAPI& master) {
  log_ = logs.MustGetLogger("master.directmq.proxy");
  // Made before the lock is taken, so that callers of masterClient() do not wait for it. If it
  // fails, the client and the master pointer stay as they were.
  auto c = master.CreateMasterClient();
  if (!c) return Failure(c.error());
  std::lock_guard lock(mutex_);
  masterClient_ = *c;
  master_ = &master;
  return Ok();
}

std::shared_ptr<client::API> directMQProxyService::masterClient() {
  std::lock_guard lock(mutex_);
  // Returns a copy of the pointer, which keeps the client alive for the caller even if the member
  // is replaced meanwhile. Null before Initialize has succeeded.
  return masterClient_;
}

Result<std::shared_ptr<client::API>> directMQProxyService::getDirectMQWorkerForChannel(const Context& ctx,
                                                                                      const std::string& channel,
                                                                                      const std::string& token) {
  // The cache holds the worker's registration, not a client, because the client built below
  // carries the token of one reader and must not serve another.
  std::optional<client::WorkerRegistration> registration = channelToWorkerCache_.Get(channel);
  if (!registration) {
    auto masters = masterClient();
    if (!masters) return Failure(WithMessage(client::ServiceUnavailableError, "proxy not initialized"));
    log_.Debug().Str("topic", channel).Msg("looking for task for channel");
    auto tasks = masters->Master().TasksByChannel(ctx, channel);
    if (!tasks) return Failure(tasks.error());
    // Exactly one task must match: none gives not found, two or more give precondition failed,
    // since nothing here could choose between them.
    if (tasks->empty()) return Failure(WithMessagef(client::NotFoundError, "No task found for channel {}", channel));
    if (tasks->size() > 1) {
      return Failure(WithMessagef(client::PreconditionFailedError, "Multiple tasks found for channel {}", channel));
    }
    const client::TaskInfo& task = tasks->front();
    log_.Debug().Str("topic", channel).Str("task", task.ID).Msg("checking task assignment");
    if (!task.IsAssigned()) {
      return Failure(WithMessagef(client::PreconditionFailedError, "Task for channel {} is not assigned", channel));
    }
    auto worker = masters->Master().RegisteredWorker(ctx, task.Assignment.WorkerID);
    if (!worker) {
      log_.Debug().Err(worker.error()).Str("worker-id", task.Assignment.WorkerID).Msg("Failed find worker");
      return Failure(worker.error());
    }
    log_.Debug().Str("worker-id", worker->ID).Str("worker-endpoint", worker->Endpoint).Msg("Found worker");
    // Stored only after every check has passed, so a channel that is missing, ambiguous or
    // unassigned is looked up afresh on the next request.
    channelToWorkerCache_.Set(channel, *worker);
    registration = *worker;
  }

  // A client of its own per call, carrying the reader's token: the
  // connections come from the pool the process keeps for the worker CA.
  auto ca = master_ != nullptr ? master_->WorkerCACertificate(ctx) : Result<std::string>(std::string());
  // Failures to prepare the client become precondition failed, with the cause kept only as text.
  // The callers return them without going through callFailed, so the cache entry stays.
  if (!ca) return Failure(WithMessagef(client::PreconditionFailedError, "GetClient failed: {}", ca.error().Text()));
  client::TLSConfig tls;
  tls.TLSAuth = tasks::TLSAuthentication{.CACertificate = *ca};
  auto c = client::NewVivodaRezeClient({registration->Endpoint}, true, true, {.BearerToken = token}, &tls);
  if (!c) return Failure(WithMessagef(client::PreconditionFailedError, "GetClient failed: {}", c.error().Text()));
  return c;
}

void directMQProxyService::callFailed(const Context& ctx, const std::string& channel, const Error& err,
                                      const char* what) {
  // A call the reader gave up says nothing about the worker, so it is neither logged nor held
  // against the cache entry.
  if (Cancelled(ctx, err)) return;
  log_.Debug().Err(err).Msg(what);
  if (isRemoveCacheEntryNeeded(err)) {
    log_.Info().Err(err).Str("channel", channel).Msg("remove channel from cache");
    // The current request still fails; only a later one profits from the new lookup.
    channelToWorkerCache_.Remove(channel);
  }
}

Result<std::vector<server::DirectMQMessage>> directMQProxyService::GetDirectMQMessages(const Context& ctx,
                                                                                       const std::string& channel) {
  std::optional<CancelScope> limited;
  // The time-out is added only if the caller set no deadline. The scope lives in the optional
  // until the method returns, because call refers to the context inside it.
  if (!ctx.Deadline()) limited.emplace(WithTimeout(ctx, kProxyFetchTimeout));
  const Context& call = limited ? limited->ctx() : ctx;
  const std::string* token = call.Value(server::AuthTokenBearer);
  // Checked before the lookup, so a request without a token causes no calls to the masters or a
  // worker.
  if (token == nullptr) return Failure(client::UnauthorizedError);

  auto worker = getDirectMQWorkerForChannel(call, channel, *token);
  if (!worker) return Failure(worker.error());
  auto messages = (*worker)->Worker().GetDirectMQMessages(call, channel);
  if (!messages) {
    callFailed(call, channel, messages.error(), "GetDirectMQMessages proxy failed");
    return Failure(messages.error());
  }
  return ServerMessages(*messages);
}

directMQProxyService::~directMQProxyService() {
  // The callbacks of held fetches use this object through a plain pointer, so it must not go while
  // one of them is outstanding.
  std::unique_lock lock(held_mu_);
  held_cv_.wait(lock, [this] { return held_ == 0; });
}

size_t directMQProxyService::HeldFetches() {
  std::lock_guard lock(held_mu_);
  return held_;
}

void directMQProxyService::HoldDirectMQAnswer(const Context& ctx, const std::string& channel,
                                              server::DirectMQAnswerDone done) {
  // Lives until the worker's answer: its end (or its time-out) ends the call.
  auto call = std::make_shared<CancelContext>(ctx.Deadline() ? WithCancel(ctx) : WithTimeout(ctx, kProxyFetchTimeout));
  const std::string* token = call->ctx.Value(server::AuthTokenBearer);
  if (token == nullptr) {
    // Failures found before the worker is asked are reported on the calling thread, before the
    // fetch is counted, so they need no release.
    call->cancel();
    return done(Failure(client::UnauthorizedError));
  }
  auto worker = getDirectMQWorkerForChannel(call->ctx, channel, *token);
  if (!worker) {
    call->cancel();
    return done(Failure(worker.error()));
  }
  {
    // Counted before the call goes out, since the answer may arrive at once and lower the count.
    // The lock is dropped first as well, because the callback takes it too.
    std::lock_guard lock(held_mu_);
    ++held_;
  }
  // The client stays alive with the call; the answer comes on another
  // thread, possibly after the route's handler returned. Its body goes on
  // as it came: the worker wrote it as this master's route would.
  std::shared_ptr<client::API> client = *worker;
  client->Worker().HoldDirectMQAnswer(
      call->ctx, channel, relayBudget_,
      [this, call, client, channel, done = std::move(done)](Result<client::PassedBody> body) mutable {
        // Last: the proxy may go once no held fetch is left.
        Defer released([this] {
          // Notifies while holding the lock: the destructor cannot return from its wait, and so
          // destroy the condition variable, until this block has let go.
          std::lock_guard lock(held_mu_);
          if (--held_ == 0) held_cv_.notify_all();
        });
        // Declared after the release, so it runs before it: done returns, the call is cancelled,
        // and only then does the count fall.
        Defer ended([&call] { call->cancel(); });
        if (body) return done(std::move(*body));
        // Runs before the deferred cancel, so the context counts as ended here only if the reader
        // or the time-out ended it, not through our own cleanup.
        callFailed(call->ctx, channel, body.error(), "GetDirectMQMessages proxy failed");
        done(Failure(body.error()));
      });
}

Result<void> directMQProxyService::CommitDirectMQMessage(const Context& ctx, const std::string& channel,
                                                         int64_t offset) {
  const std::string* token = ctx.Value(server::AuthTokenBearer);
  // Unlike the fetches, a commit gets no time-out of its own; it is bounded only by the caller's
  // context.
  if (token == nullptr) return Failure(client::UnauthorizedError);
  auto worker = getDirectMQWorkerForChannel(ctx, channel, *token);
  if (!worker) return Failure(worker.error());
  auto committed = (*worker)->Worker().CommitDirectMQMessage(ctx, channel, offset);
  if (!committed) {
    callFailed(ctx, channel, committed.error(), "CommitDirectMQMessage proxy failed");
    return Failure(committed.error());
  }
  return Ok();
}

// Runs until the context ends, which is noticed while parking. Unchanged endpoints stretch the
// pause from 90 s to 135 s and on to 300 s. A change sets it to 7.5 s, from which it grows again
// to 11.25 s; a failure sets it to 5 s.
void directMQProxyService::RunSynchronizeMasterEndpoints(const Context& ctx) {
  GaugedLoop loop(ctx);
  Duration delay = kLoopFirstDelay;
  bool first = true;
  while (true) {
    if (!first && cluster::Park(loop, ctx, delay) == trigger::Action::ContextDone) return;
    first = false;
    auto masters = masterClient();
    if (!masters) {
      delay = kNoMasterClientEndpointsDelay;
      continue;
    }
    auto changed = masters->SynchronizeMasterEndpoints(ctx);
    if (!changed && !Cancelled(ctx, changed.error())) {
      log_.Warn().Err(changed.error()).Msg("SynchronizeMasterEndpoints failed");
      delay = kNoMasterClientEndpointsDelay;
      continue;
    }
    // A cancelled call also gets here, so changed is tested before it is read; the loop then ends
    // at the next park.
    delay = changed && *changed ? kEndpointsChangedDelay : Longer(delay);
  }
}

void directMQProxyService::RunMaintainWorkerCache(const Context& ctx) {
  const log::Logger log = log_.With().Str("component", "RunMaintainWorkerCache").Logger();
  GaugedLoop loop(ctx);
  Duration delay = kLoopFirstDelay;
  bool first = true;
  while (true) {
    if (!first && cluster::Park(loop, ctx, delay) == trigger::Action::ContextDone) return;
    first = false;
    auto masters = masterClient();
    if (!masters) {
      delay = kNoMasterClientCacheDelay;
      continue;
    }
    // A failure here is only logged: the worker list is still asked for, and that result alone
    // sets the next pause.
    if (auto r = masters->SynchronizeMasterEndpoints(ctx); !r && !Cancelled(ctx, r.error())) {
      log.Warn().Err(r.error()).Msg("SynchronizeMasterEndpoints failed");
    }
    auto workers = masters->Master().RegisteredWorkers(ctx);
    if (!workers && !Cancelled(ctx, workers.error())) {
      log.Warn().Err(workers.error()).Msg("RegisteredWorkers failed");
      // After a good pass the pause is 5 s, so repeated failures give 7.5 s, 11.25 s and so on up
      // to 300 s. A failure on the very first pass starts from 90 s and waits 135 s.
      delay = Longer(delay);
      continue;
    }
    // The cache is pruned only against a list that was really received; after a cancelled call
    // there is none, and the entries stay.
    if (workers) channelToWorkerCache_.removeObsoleteEntries(*workers);
    delay = kLoopMinDelay;
  }
}

}  // namespace vivodareze::services::syncmaster
