/*
 * Turns a start request into a running thread and a stop request into a cancelled one, and keeps
 * the book on both. A start builds the runner through the factory, checks the task table, launches
 * the thread and enters the task; the thread runs the worker to its end, records the outcome for
 * the validation loop and queues its own number for joining. Two locks are involved: mutex_ for
 * the task tables and threads_mu_ for the thread handles. Where both are held, mutex_ is taken
 * first. Runners call back in for admission to the initial synchronization, the message time-out,
 * shard resets and assignment checks.
 */
#include "services/syncworker/task_service.h"

#include <system_error>

#include <fmt/format.h>

#include "client/client_master_api.h"
#include "client/status_error.h"
#include "pkg/errors/errors.h"
#include "pkg/retry/retry.h"
#include "services/mqueue/direct/local.h"
#include "services/syncworker/metrics.h"
#include "services/syncworker/task_status.h"

namespace vivodareze::services::syncworker {

namespace {

bool IsShardTask(const tasks::TaskType& type) {
  return type == tasks::TaskTypeSendShard || type == tasks::TaskTypeReceiveShard;
}

}  // namespace

TaskService::TaskService(int max_initial_sync_tasks, Clock& clock)
    : clock_(clock), max_initial_sync_tasks_(max_initial_sync_tasks), missing_workers_(clock) {}

// The flag is set under the same lock that StartTask checks it under, so a start either sees it
// and is refused or already has its task in the table and is stopped here.
TaskService::~TaskService() {
  std::vector<std::shared_ptr<tasks::TaskWorker>> running;
  {
    std::unique_lock lock(mutex_);
    shutdown_in_progress_.store(true);
    for (auto& [id, state] : tasks_) {
      state.stopping->store(true);
      running.push_back(state.worker);
    }
  }
  // The first pass asks every runner to stop before the second pass stops them with true, so they
  // wind down side by side instead of one after the other.
  for (auto& w : running) w->Stop(false);
  for (auto& w : running) w->Stop(true);
  // Also joins runners whose tasks StopTask or withdrawTask took out of the table while their
  // threads were still ending. The threads use this object, so none may outlive the destructor.
  joinAllRunners();
}

// Must run before any task is started: the members set here are read later without a lock,
// message_timeout_ excepted. Without a log service, default-constructed loggers are used.
void TaskService::Initialize(TaskServiceSetup setup) {
  log_service_ = setup.LogService;
  plog_ = std::move(setup.PublisherLog);
  task_log_ = log_service_ ? log_service_->MustGetLogger("worker.tasks") : log::Logger();
  master_client_ = std::move(setup.MasterClient);
  status_api_ = setup.Status;
  callbacks_ = std::move(setup.Callbacks);
  runners_ = std::move(setup.Runners);
  std::unique_lock lock(mutex_);
  message_timeout_ = setup.MessageTimeout;
}

// A snapshot in ID order, since the table is a sorted map; tasks can come and go as soon as the
// lock is released.
std::vector<std::string> TaskService::TaskIDs() {
  std::shared_lock lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& [id, state] : tasks_) ids.push_back(id);
  return ids;
}

// ---- Starting a task ------------------------------------------------------

Result<void> TaskService::StartTask(const Context& ctx, const client::StartTaskRequest& request) {
  const tasks::TaskData& data = request.Task;
  auto builder = logging::With(ctx, task_log_);
  builder.Str("control-ch", data.Channels.Control)
      .Str("data-ch", data.Channels.Data)
      .Str("task", request.ID)
      .Str("type", data.Type.String());
  if (IsShardTask(data.Type)) {
    builder.Str("col", data.Collection).Str("db", data.Database).Int("shard", data.ShardIndex);
  }
  log::Logger log = builder.Logger();

  if (request.ID.empty()) return Failure(WithMessage(client::BadRequestError, "missing ID"));

  log.Info().Msgf("Creating task worker of type '{}'", data.Type.String());
  // The runner is built before mutex_ is taken, because building it calls out through the
  // callbacks. The price is that a request refused or ignored below has built a runner for
  // nothing; it is dropped without being run.
  auto worker = createTaskWorker(ctx, request);
  if (!worker) {
    log.Error().Err(worker.error()).Msg("Failed to created task worker");
    return Failure(worker.error());
  }

  // Each start first joins the threads that have ended since, so they do not pile up. It is done
  // before mutex_ is taken, so the table is not blocked by a join.
  reapFinishedRunners();
  std::unique_lock lock(mutex_);
  if (shutdown_in_progress_.load()) {
    return Failure(WithMessage(client::ServiceUnavailableError, "worker is stopping"));
  }
  // The same ID comes first and counts as success, so repeating a start is harmless. Only an ID
  // that is not running is then held against the ended tasks and the data of the others.
  if (tasks_.contains(request.ID)) {
    log.Warn().Msg("Worker for task already exists. Ignoring request");
    return Ok();
  }
  if (ended_tasks_.contains(request.ID)) {
    log.Warn().Msg("Task has ended here and its end was reported. Rejecting request");
    return Failure(
        WithMessage(client::PreconditionFailedError, fmt::format("task '{}' has ended here", request.ID)));
  }
  for (const auto& [id, state] : tasks_) {
    if (state.task.Equals(data)) {
      log.Warn().Str("existing-task-id", id).Msg(
          "A worker for same task data (but other ID) already exists. Rejecting request");
      return Failure(WithMessage(client::PreconditionFailedError, "Duplicate task data"));
    }
  }
  // The two flags are stopping and withdrawn. They are shared pointers because the state is copied
  // into the thread and by StopTask and withdrawTask: a flag set through one copy must be seen
  // through all.
  TaskState state{data, *worker, std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false)};
  {
    // Held until the thread is in the map. A runner that ends at once waits for this lock before
    // it queues its number, so reapFinishedRunners cannot meet a number whose thread is not stored
    // yet; it would drop that number and not join the thread.
    std::lock_guard threads(threads_mu_);
    uint64_t runner_no = next_runner_no_++;
    // A receiving inventory's runner starts the task's own threads and waits
    // for them: a small stack. A shard task runs its state machine on its
    // runner, the task's one thread (documents are read and written there),
    // and the sending inventory builds its message on it: the system's.
    size_t stack = data.Type == tasks::TaskTypeReceiveInventory ? kWaitingStackBytes : 0;
    try {
      // ID, state and logger are captured by value, since the thread goes on after this call has
      // returned.
      runner_threads_.emplace(runner_no, Thread(stack, [this, id = request.ID, state, log, runner_no] {
                                SetThreadName("vz-task");
                                runTask(id, state, log, runner_no);
                              }));
    } catch (const std::system_error& e) {
      // The table has not been touched yet, so the same request can be sent again. Only a runner
      // number is used up.
      return Failure(Errorf("cannot start the task's thread: {}", e.what()));
    }
  }
  // mutex_ is still held from the checks above, and addCompletedTask needs it, so even a runner
  // that ends immediately records its end after its task is in the table.
  tasks_.emplace(request.ID, std::move(state));
  Metrics().task_starts->WithLabelValues({data.Type.String()}).Inc();
  return Ok();
}

// Gathers what the task's type needs and calls the matching constructor. It takes no lock itself
// and changes no table, so a failure at any step leaves the service as it was.
Result<std::shared_ptr<tasks::TaskWorker>> TaskService::createTaskWorker(const Context& ctx,
                                                                         const client::StartTaskRequest& request) {
  const tasks::TaskData& data = request.Task;
  auto cluster = callbacks_.getCluster();
  if (!cluster) return Failure(WithMessage(cluster.error(), "getCluster failed"));
  int64_t server_id = callbacks_.getServerID();
  // Zero means that there is no server ID to give the runner, so the start fails rather than
  // passing it on.
  if (server_id == 0) return Failure(New("serverID == 0"));

  TaskRunnerInputs in;
  // This choice also validates the type: an unknown one is turned away here, before a remote queue
  // is created. The branches further down rely on it.
  if (data.Type == tasks::TaskTypeSendShard || data.Type == tasks::TaskTypeSendInventory ||
      data.Type == tasks::TaskTypeReceiveShard) {
    auto publisher = NewLocalPublisher(request);
    if (!publisher) return Failure(WithMessage(publisher.error(), "NewLocalPublisher failed"));
    in.Publisher = *publisher;
  } else if (data.Type != tasks::TaskTypeReceiveInventory) {
    return Failure(WithMessage(client::BadRequestError, fmt::format("unknown task type '{}'", data.Type.String())));
  }

  in.TaskID = request.ID;
  in.TaskData = data;
  // The deleter does nothing, so this pointer does not own the service. A runner may keep it
  // because the destructor joins the runner threads before the members go away.
  in.TaskController = std::shared_ptr<tasks::TaskController>(this, [](tasks::TaskController*) {});
  in.Log = (log_service_ ? log_service_->MustGetLogger("task." + data.Type.String()) : log::Logger())
               .With()
               .Str("task", request.ID)
               .Str("target", data.TargetID)
               .Logger();
  in.ServerID = server_id;
  // This callback may be left unset, which means false. The worker ID, server ID, cluster and
  // local queue callbacks are called without such a check and must be set.
  in.ExcludeRootUserSync = callbacks_.getExcludeRootUserSync ? callbacks_.getExcludeRootUserSync() : false;
  in.Cluster = *cluster;
  in.MasterClient = master_client_;
  if (status_api_) in.Status = std::make_shared<TaskStatus>(status_api_, request.ID, callbacks_.getWorkerID());

  const TaskRunnerConstructor* make = nullptr;
  if (data.Type == tasks::TaskTypeSendInventory) {
    make = &runners_.NewSendInventoryWorker;
  } else {
    // The three types other than send-inventory reach this point, and each needs the other side's
    // queue, built from the endpoints and authentication in the request.
    auto remote = callbacks_.createRemoteMQ(ctx, request.RemoteMessageQueueConfig.Endpoints,
                                            request.RemoteMessageQueueConfig.Authentication);
    if (!remote) return Failure(WithMessage(remote.error(), "createRemoteMQ failed"));
    in.RemoteMQ = *remote;
    if (data.Type == tasks::TaskTypeReceiveShard) {
      make = &runners_.NewReceiveShardWorker;
    } else if (data.Type == tasks::TaskTypeReceiveInventory) {
      std::tie(in.MinReplicationFactor, in.MaxReplicationFactor) = callbacks_.getReplicationFactorLimits();
      make = &runners_.NewReceiveInventoryWorker;
    } else {
      // Only send-shard is left here, since the type check above has let just four types through.
      make = &runners_.NewSendShardWorker;
    }
  }
  // make points at one of the factory's entries by now, but that entry may be empty, and calling
  // an empty std::function throws. This turns it into an ordinary error.
  if (!*make) return Failure(Errorf("no runner for task type '{}'", data.Type.String()));
  return (*make)(in);
}

// Picks the channel by the sending direction: a shard's receiver publishes on the control channel,
// the two senders on the data channel. The last failure is for direct callers, as createTaskWorker
// does not ask for a receive-inventory publisher.
Result<std::shared_ptr<services::mqueue::util::Publisher>> TaskService::NewLocalPublisher(const client::StartTaskRequest& request) {
  auto mq = callbacks_.getLocalMQ();
  if (!mq) return Failure(WithMessage(mq.error(), "getLocalMQ failed"));
  const tasks::TaskData& data = request.Task;
  if (data.Type == tasks::TaskTypeReceiveShard) return services::mqueue::util::NewPublisher(*mq, data.Channels.Control, plog_, clock_);
  if (data.Type == tasks::TaskTypeSendShard || data.Type == tasks::TaskTypeSendInventory) {
    return services::mqueue::util::NewPublisher(*mq, data.Channels.Data, plog_, clock_);
  }
  return Failure(Errorf("publisher not supported for data type \"{}\"", data.Type.String()));
}

// ---- The runner's thread --------------------------------------------------

void TaskService::runTask(const std::string& task_id, const TaskState& state, const log::Logger& log,
                          uint64_t runner_no) {
  // Blocks this thread until the task is over. No lock is held, so the runner can call the
  // TaskController methods meanwhile.
  Result<void> r = state.worker->Run();
  bool with_error = false;
  if (!r) {
    // A cancelled runner ended as asked; a deadline that passed is a failure.
    if (errors::IsContextCanceled(r.error())) {
      log.Info().Str("reason", r.error().Text()).Msg("Task ended");
    } else {
      log.Error().Err(r.error()).Msg("Task failed");
      Metrics().task_errors->WithLabelValues({state.task.Type.String()}).Inc();
      with_error = true;
    }
  } else {
    log.Info().Msg("Task ended");
  }

  // A task given to another worker (or gone from the masters) is no longer
  // this runner's: its final report and its end would reach the masters as
  // the task's, and stop or cancel the runner that has it now.
  bool record = !shutdown_in_progress_.load() && !state.withdrawn->load();
  // A persistent task is not expected to end by itself. If it was asked to stop, its end is not
  // recorded; if not, the end is logged as an error and still recorded. A stopped task that is not
  // persistent is recorded like one that finished.
  if (record && state.task.Persistent) {
    if (state.stopping->load()) {
      record = false;
    } else {
      log.Error().Msg("Persistent task has ended. This is a bug");
    }
  }
  if (record) addCompletedTask(task_id, state.worker, with_error, state.task.Persistent);

  // The last step of the thread: once the number is queued, another thread may join this one.
  // mutex_ is not held here, which keeps the lock order of StartTask.
  std::lock_guard threads(threads_mu_);
  finished_runners_.push_back(runner_no);
}

// The entry shares ownership of the runner as its cleaner, so the runner stays alive after its
// task has left the table. The trigger is fired after the lock is released, so that whoever it
// wakes can take mutex_ at once.
void TaskService::addCompletedTask(const std::string& task_id, std::shared_ptr<tasks::TaskCleaner> cleaner,
                                   bool with_error, bool persistent) {
  {
    std::unique_lock lock(mutex_);
    completed_tasks_[task_id] = CompletedTask{std::move(cleaner), with_error, persistent};
  }
  completed_tasks_trigger_.Fire();
}

// The set answers lookups and the deque keeps the order of arrival. An ID already known returns
// early, so both hold the same IDs once each. With 4096 remembered, a new one makes 4097 and the
// oldest is dropped from both.
void TaskService::rememberEndedLocked(const std::string& task_id) {
  if (!ended_tasks_.insert(task_id).second) return;
  ended_order_.push_back(task_id);
  if (ended_order_.size() > kRememberedEndedTasks) {
    ended_tasks_.erase(ended_order_.front());
    ended_order_.pop_front();
  }
}

// Moves the ended threads out under threads_mu_ and joins them after releasing it, so other
// runners can queue their numbers in the meantime.
void TaskService::reapFinishedRunners() {
  std::vector<Thread> done;
  {
    std::lock_guard lock(threads_mu_);
    for (uint64_t no : finished_runners_) {
      auto it = runner_threads_.find(no);
      // Happens when joinAllRunners has already taken the thread: the runner still queues its
      // number afterwards, but there is nothing left to join.
      if (it == runner_threads_.end()) continue;
      done.push_back(std::move(it->second));
      runner_threads_.erase(it);
    }
    finished_runners_.clear();
  }
  for (auto& t : done) t.join();
}

// The map is swapped out and joined without the lock. A runner needs threads_mu_ for its last
// step, so joining while holding it would wait forever.
void TaskService::joinAllRunners() {
  std::map<uint64_t, Thread> all;
  {
    std::lock_guard lock(threads_mu_);
    all.swap(runner_threads_);
    finished_runners_.clear();
  }
  for (auto& [no, t] : all) t.join();
}

// ---- Stopping and removing ------------------------------------------------

Result<void> TaskService::StopTask(const Context&, const std::string& task_id) {
  // A copy is taken so that the worker can be stopped after the lock is released; its shared
  // pointer keeps the runner alive even if the task leaves the table in between.
  TaskState state;
  {
    std::shared_lock lock(mutex_);
    auto it = tasks_.find(task_id);
    if (it == tasks_.end()) {
      return Failure(WithMessage(client::NotFoundError, fmt::format("task '{}' not found", task_id)));
    }
    state = it->second;
  }
  Metrics().task_stops->WithLabelValues({state.task.Type.String()}).Inc();
  // Set before the stop: runTask reads the flag after Run returns and must be able to tell a
  // requested end of a persistent task from an unexpected one.
  state.stopping->store(true);
  state.worker->Stop(false);
  // The runner may already have recorded its end; that report still goes to
  // the master, as does the one it records later.
  removeTask(task_id, /*drop_completed=*/false);
  return Ok();
}

// Differs from StopTask in three ways: an unknown ID is no error, the withdrawn flag keeps runTask
// from recording the end, and an end recorded earlier is dropped.
void TaskService::withdrawTask(const std::string& task_id) {
  TaskState state;
  {
    std::shared_lock lock(mutex_);
    auto it = tasks_.find(task_id);
    if (it == tasks_.end()) return;
    state = it->second;
  }
  Metrics().task_stops->WithLabelValues({state.task.Type.String()}).Inc();
  // Both flags go up before the stop, since the runner may return from Run right after it.
  state.withdrawn->store(true);
  state.stopping->store(true);
  state.worker->Stop(false);
  // An end the runner recorded already is not reported either.
  removeTask(task_id, /*drop_completed=*/true);
}

void TaskService::removeTask(const std::string& task_id, bool drop_completed) {
  task_log_.Info().Str("task", task_id).Msg("task is being removed");
  bool existed = false;
  int removed_topics = 0;
  Error topic_err;
  {
    std::unique_lock lock(mutex_);
    if (auto it = tasks_.find(task_id); it != tasks_.end()) {
      existed = true;
      // Copied because erasing the entry destroys it, and the channel names are still needed to
      // delete the topics.
      tasks::TaskData data = it->second.task;
      tasks_.erase(it);
      auto removed = cleanUpTopicsForTask(data);
      if (removed) {
        removed_topics = *removed;
      } else {
        topic_err = removed.error();
      }
    }
    if (drop_completed) completed_tasks_.erase(task_id);
  }
  // A failed topic cleanup is only a warning: the task is out of the table either way. It is
  // logged here, after the lock has been released.
  if (topic_err) task_log_.Warn().Err(topic_err).Str("task", task_id).Msg("cleanupDirectMQTopics failed");
  if (existed) {
    task_log_.Info().Str("task", task_id).Int("removedTopics", removed_topics).Msg("task has been removed");
  } else {
    task_log_.Info().Str("task", task_id).Msg("task does not exist for removal");
  }
}

Result<int> TaskService::cleanUpTopicsForTask(const tasks::TaskData& task) {
  auto mq = callbacks_.getLocalMQ();
  if (!mq) return Failure(WithMessage(mq.error(), "failed to get local MQ"));
  auto dmq = std::dynamic_pointer_cast<services::mqueue::direct::DirectLocalMQ>(*mq);
  // Only the direct queue has topics to delete here; with another kind of local queue nothing is
  // removed and the count is 0.
  if (!dmq) return 0;
  return dmq->CleanupTopics({task.Channels.Data, task.Channels.Control});
}

// ---- TaskController -------------------------------------------------------

bool TaskService::AddTaskToInitialSyncQueue(const std::string& task_id) {
  int attempts = 0;
  size_t current = 0;
  {
    std::unique_lock lock(mutex_);
    // A task that already holds a slot is admitted again even when all are taken; only its
    // attempts go up. With a limit of 2 held by A and B, C keeps 0 attempts and gets false, while
    // A asking again reaches 2 and gets true.
    if (auto it = initial_sync_tasks_.find(task_id); it != initial_sync_tasks_.end()) {
      // The size is compared as a signed number, so a limit of zero or less admits no new task
      // instead of turning into a huge unsigned value.
      attempts = ++it->second;
    } else if (static_cast<int64_t>(initial_sync_tasks_.size()) < max_initial_sync_tasks_) {
      attempts = initial_sync_tasks_[task_id] = 1;
      Metrics().task_phase->WithLabelValues({kPhaseIncrementalSync}).Inc();
    }
    current = initial_sync_tasks_.size();
  }
  task_log_.Debug()
      .Str("taskID", task_id)
      .Int("attempts", attempts)
      .Int("current", static_cast<int64_t>(current))
      .Int("maxTasks", max_initial_sync_tasks_)
      .Msg(attempts > 0 ? "task can be started" : "task can not be started");
  return attempts > 0;
}

void TaskService::RemoveTaskFromInitialSyncQueue(const std::string& task_id) {
  int attempts = 0;
  size_t current = 0;
  {
    std::unique_lock lock(mutex_);
    auto it = initial_sync_tasks_.find(task_id);
    // Releasing a slot that is not held does nothing, so a repeated call cannot lower the gauge
    // twice for one admission.
    if (it == initial_sync_tasks_.end()) return;
    attempts = it->second;
    initial_sync_tasks_.erase(it);
    current = initial_sync_tasks_.size();
    Metrics().task_phase->WithLabelValues({kPhaseIncrementalSync}).Dec();
  }
  task_log_.Info()
      .Int("attempts", attempts)
      .Int("current", static_cast<int64_t>(current))
      .Str("taskID", task_id)
      .Msg("task released from initial-sync queue");
}

Duration TaskService::GetMessageTimeout() {
  std::shared_lock lock(mutex_);
  return message_timeout_;
}

void TaskService::SetMessageTimeout(Duration timeout) {
  // A value of 60 s, for example, becomes 300 s. The comparison below uses the raised value, so
  // repeated low settings change and log nothing after the first.
  if (timeout < kMinMessageTimeout) timeout = kMinMessageTimeout;
  {
    std::unique_lock lock(mutex_);
    if (message_timeout_ == timeout) return;
    message_timeout_ = timeout;
  }
  task_log_.Info().Str("timeout", FormatDuration(timeout)).Msg("Updated message timeout");
}

Result<void> TaskService::ResetTask(const Context& ctx, const std::string& database, const std::string& collection,
                                    int64_t shard_index) {
  return retry::RetryWithContext(
      ctx,
      [&](const Context& attempt) -> Result<void> {
        auto r = master_client_->Master().ResetShardSynchronization(attempt, database, collection,
                                                                    static_cast<int>(shard_index));
        // Returned as an ordinary error, not marked permanent as in Validate, so the retry helper
        // may try again.
        if (!r) return Failure(WithMessage(r.error(), "ResetShardSynchronization failed"));
        return Ok();
      },
      seconds(120));
}

// Asks the master whether the task is still assigned to this worker.
Result<void> TaskService::Validate(const Context& ctx, const std::string& task_id) {
  return retry::RetryWithContext(
      ctx,
      [&](const Context& attempt) -> Result<void> {
        auto info = master_client_->Master().Task(attempt, task_id);
        if (!info) {
          // A 404 means that the master does not have the task, so asking again is pointless.
          // Other errors may pass and stay open to a retry.
          if (client::IsStatusErrorWithCode(info.error(), 404)) return Failure(retry::Permanent(info.error()));
          return Failure(info.error());
        }
        if (info->Assignment.WorkerID == callbacks_.getWorkerID()) return Ok();
        // A clear answer that names another worker is final too. The worker ID is read anew on
        // each attempt.
        return Failure(retry::Permanent(Errorf("task {} no longer assigned to me", task_id)));
      },
      seconds(120));
}

}  // namespace vivodareze::services::syncworker
