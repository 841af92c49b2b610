// The sender half of the shard protocol: answers the receive-shard task's
// control commands from a consistent snapshot of the shard on its leader DB
// server (a replication batch with a key exchange), then streams the shard's
// write-ahead log to it.
//
// One reader/writer lock guards the machine; it is held for writing during a
// whole step and a whole ProcessMessage, including the database and queue
// calls made on the way. Status never takes it: every change refreshes a
// status snapshot under the machine's lock, and Status reads the snapshot.
//
// The machine's one thread is the caller's (Run). The ping loop and the
// keep-alive beside a key-chunk computation (state 1) are timers whose
// passes run on the shared executor. A write-ahead-log stream (states 3 and
// 4) registers with the DB server's logger monitor and waits for nothing:
// its batches and its end are jobs of the task's inbox, run on Run's thread
// between steps, so a stream's test that it is still the current one and its
// publish cannot be overtaken by the start of the next stream.
//
// Every wait is capped at the time left until the message time-out (and at
// a minute, for a time-out lowered meanwhile), so a silent peer is noticed
// within the time-out plus one step, in every state.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/sorveldb/key_exchange.h"
#include "pkg/sorveldb/replication_types.h"
#include "pkg/sorveldb/status_tracker.h"
#include "pkg/trigger/trigger.h"
#include "platform/log/logger.h"
#include "tasks/shard/publisher.h"
#include "tasks/shard/shard_cluster.h"
#include "tasks/shard/shard_controller.h"
#include "tasks/shard/shard_leader.h"
#include "tasks/shard/states.h"
#include "tasks/statemachine/messenger.h"
#include "tasks/task_worker.h"

namespace vivodareze::tasks::shard {

struct sendStateMachineConfig {
  int64_t serverID = 0;  // the replication client ID of batches and of the WAL listener
  std::string database;
  std::string collection;
  std::string taskID;
};

struct sendStateMachineDeps {
  log::Logger log;
  std::shared_ptr<MessagePublisher> dataPublisher;
  std::shared_ptr<ShardCluster> cluster;
  std::shared_ptr<TaskController> controller;
  // Every time stamp of the machine; the context given to Run must carry the
  // same clock.
  Clock* clock = &RealClock();
  // "DBServer" tracker for the leader's failures; made when absent.
  std::shared_ptr<sorveldb::StatusTracker> dbserverStatus;
};

// Restarts towards a receiver that does not ask for a start begin 30 s
// after the change to state 0 and double each time.
inline constexpr Duration kRestartFromStartTimeout = std::chrono::seconds(30);
inline constexpr Duration kKeysChunksKeepAliveInterval = std::chrono::seconds(90);
inline constexpr Duration kKeysChunksKeepAliveRetry = std::chrono::seconds(2);
inline constexpr Duration kBatchTTL = std::chrono::seconds(300);
inline constexpr Duration kSendBatchTimeout = std::chrono::seconds(300);
// How often a reply that waits for room in its data topic looks again.
inline constexpr Duration kDataRoomRecheck = std::chrono::milliseconds(10);
inline constexpr Duration kStepRetryDelay = std::chrono::seconds(1);
inline constexpr Duration kIdleStepDelay = std::chrono::seconds(3600);
// The longest wait of the step loop, so that a message time-out lowered
// meanwhile takes effect.
inline constexpr Duration kMaxStepDelay = std::chrono::seconds(60);
inline constexpr size_t kEventBatchQueueSize = 8;
inline constexpr int kMinChunkSize = 10;

class sendStateMachine final : public StateMachineShardController,
                               public std::enable_shared_from_this<sendStateMachine> {
 public:
  sendStateMachine(sendStateMachineConfig config, sendStateMachineDeps deps);
  ~sendStateMachine() override;

  bool CanTakeMoreData() override;
  void ChangeState(int64_t state, const std::vector<std::string>& reasons) override;
  void OnCollectionIDChanged(const std::string& previous_id, const std::string& current_id) override;
  void OnCollectionNotFound(Time since) override;
  Result<void> OnShardChanged(const Context& ctx, int shard_index, const std::string& shard_id,
                              const std::string& server_id, std::shared_ptr<ShardLeader> leader) override;
  void ProcessMessage(const Context& ctx, const tasks::statemachine::HeaderMessage& msg) override;
  void Run(const Context& ctx, std::function<void()> cancel, std::function<void()> notify) override;
  client::SynchronizationStatus Status() override;

  // What one step answers.
  struct StepResult {
    Duration delay{};
    bool cancel = false;
    int64_t state = 0;
    std::string receiverID;
    Error err;
  };

 private:
  struct Stream;

  // Under the write lock.
  void changeState(int64_t state, bool wake_up);
  void forceStart();
  StepResult step(const Context& ctx, Duration last_delay);
  Duration onStart(const Context& ctx);
  void restart(const Context& ctx, const std::string& receiver);
  Result<void> closeKeyExchange(const Context& ctx);
  Result<bool> onFailed(const Context& ctx);
  Result<void> sendFailureMessage(const Context& ctx);
  client::SynchronizationStatus status();
  Duration capToMessageTimeout(Duration delay, Duration timeout);

  // The snapshot, the chunk answers and the stream start (under the write lock).
  Result<void> onStartIncrementalSync(const Context& ctx, int chunk_size, const std::string& receiver_id,
                                      const std::string& action_id);
  Result<void> sendKeysOfChunk(const Context& ctx, const std::string& receiver_id, const std::string& action_id,
                               int chunk_index, const std::optional<sorveldb::KeysChunk>& chunk);
  Result<void> sendAllDocsOfChunk(const Context& ctx, const std::string& receiver_id, const std::string& action_id,
                                  int chunk_index, const std::optional<sorveldb::KeysChunk>& chunk);
  Result<void> sendSomeDocsOfChunk(const Context& ctx, const std::string& receiver_id, const std::string& action_id,
                                   int chunk_index, const std::optional<sorveldb::KeysChunk>& chunk,
                                   const std::vector<int64_t>& document_indices);
  Result<std::vector<sorveldb::KeyRev>> chunkKeys(const Context& ctx, int chunk_index,
                                                       const std::optional<sorveldb::KeysChunk>& chunk);
  Result<void> sendDocuments(const Context& ctx, const log::Logger& log, const std::string& receiver_id,
                             const std::string& action_id, int chunk_index,
                             const std::optional<sorveldb::KeysChunk>& chunk,
                             std::vector<sorveldb::KeyRev> pairs, std::vector<int> indices);
  Result<void> onStartSendingDocumentUpdates(const Context& ctx, const std::string& receiver_id,
                                             const std::string& action_id);
  Result<std::string> getCollectionID(const Context& ctx);

  // Without the lock.
  Result<void> sendBatch(const Context& ctx, tasks::statemachine::Partitioner* partitioner);
  // False when no room came within kSendBatchTimeout.
  bool awaitRoomForData(const Context& ctx);
  // One keep-alive of the key-chunk computation; the wait before the next.
  Duration publishKeepAlive(const std::string& task_id, const std::string& receiver_id, const std::string& action_id,
                            int64_t state);
  // The stream's jobs, on Run's thread.
  void onListenerEnded(Stream& s, const Error& err);
  void publishBatch(Stream& s, const services::cluster::LoggerEventBatch& batch);
  // Ends the current stream when it is no longer the same one (under the
  // write lock).
  void endStaleStream();
  // Ends the stream's listener; what it still delivers is dropped.
  void endStream(Stream& s);
  bool sameStream(const Stream& s) const;  // caller holds a lock
  // Copies status() into the snapshot that Status reads (under the lock).
  void refreshStatus();
  std::unique_ptr<tasks::statemachine::Messenger> makePing();

  const sendStateMachineConfig config_;
  const sendStateMachineDeps deps_;
  Clock& clock_;
  log::Logger log_;

  mutable std::shared_mutex mutex_;
  int64_t state_ = kStateStart;
  Time lastTransition_{};
  // Wakes the step loop.
  trigger::TriggerGroup changedTrigger_;
  std::shared_ptr<trigger::Trigger> loopTrigger_;
  std::string receiverID_;
  bool forceRestart_ = false;
  std::string actionID_;
  std::string handshakeID_;
  sorveldb::Tick lastTick_;
  Time lastCommandTime_{};
  int64_t lastCommandCounter_ = 0;
  Duration controlDelay_{};
  std::function<void()> stateNotifierTrigger_;
  struct {
    std::shared_ptr<sorveldb::Batch> currentBatch;
    std::shared_ptr<const sorveldb::KeyExchange> currentKeyExchange;
    int chunkSize = 0;
  } keyExchange_;
  struct {
    std::string initialID;
    std::string id;
    std::shared_ptr<ShardLeader> client;
    std::string collectionID;
    std::string shardID;
    Time lastChangeTime{};
  } dbserver_;
  std::shared_ptr<sorveldb::StatusTracker> dbserverStatus_;
  struct {
    std::string reason;
    bool messageReceived = false;
    bool messageSent = false;
  } failureStatus_;
  Duration restartFromStartTimeout_ = kRestartFromStartTimeout;
  bool isNew_ = false;
  bool avoidFailureHandshake_ = false;
  int64_t rebootID_ = 0;

  // The ping loop's copies of the state and the receiver.
  std::mutex pingMu_;
  int64_t pingState_ = kStateStart;
  std::string pingReceiver_;

  // The stream started last (under mutex_): only it may publish, and only
  // while its action and state are still the machine's.
  std::shared_ptr<Stream> stream_;

  mutable std::mutex statusMu_;
  client::SynchronizationStatus statusSnapshot_;
};

// Runs fn; an exception it throws is logged and goes no further (a thread
// of the machine ends quietly instead of ending the process).
template <class F>
void Guarded(const log::Logger& log, const char* what, F&& fn) noexcept {
  try {
    fn();
  } catch (const std::exception& e) {
    log.Error().Str("error", e.what()).Msgf("{} ended by an exception", what);
  } catch (...) {
    log.Error().Msgf("{} ended by an exception", what);
  }
}

// Cannot fail; the machine starts in state 0 and runs only when Run is called.
std::shared_ptr<sendStateMachine> NewSendStateMachine(sendStateMachineConfig config, sendStateMachineDeps deps);

}  // namespace vivodareze::tasks::shard
