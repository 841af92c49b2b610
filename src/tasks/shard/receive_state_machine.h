// The receiver half of the shard protocol: asks the send-shard task to
// start, compares the sender's key chunks with the local shard, requests and
// writes what differs (through pending chunk actions), then applies the
// stream of write-ahead-log events the sender forwards, until the task is
// cancelled or fails.
//
// One plain lock guards the machine; it is held during a whole step and a
// whole ProcessMessage, including the database and queue calls made on the
// way (a WAL batch may retry for hours). Status never takes that lock: every
// change of the state and every progress update refreshes a status snapshot
// under the machine's lock, and Status reads the snapshot under a lock of its
// own. The machine's one thread is the caller's (Run), which also runs the
// task's inbox between steps; the ping loop is a timer whose passes run on
// the shared executor.
//
// Every wait is capped at the time left until the message time-out (and at
// a minute, for a time-out lowered meanwhile), so a silent peer is noticed
// within the time-out plus one step, in every state.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/sorveldb/key_exchange.h"
#include "pkg/sorveldb/replication_types.h"
#include "pkg/sorveldb/restorer.h"
#include "pkg/sorveldb/status_tracker.h"
#include "pkg/trigger/trigger.h"
#include "platform/log/logger.h"
#include "platform/runtime/clock.h"
#include "tasks/shard/action_registry.h"
#include "tasks/shard/action_registry_host.h"
#include "tasks/shard/data_bodies.h"
#include "tasks/shard/publisher.h"
#include "tasks/shard/receive_state_machine_controller.h"
#include "tasks/shard/states.h"
#include "tasks/shard/write_window.h"
#include "tasks/statemachine/data_message.h"
#include "tasks/task_worker.h"

namespace vivodareze::services::cluster {
class Cluster;
}

namespace vivodareze::tasks::shard {

struct receiveStateMachineConfig {
  int64_t serverID = 0;  // "serverId" of the replication batches made on the leader
  std::string database;
  std::string collection;
  std::string taskID;  // "sender" of every control message, "receiver" of the data messages taken
};

// Stand-ins for the work of states 2 and 3 and of one write-ahead-log batch,
// for tests of the machine's own rules; an empty member runs the machine's own.
struct receiveStateMachineStandIns {
  std::function<Result<void>(const Context&)> compareLocalKeysChunks;
  std::function<Result<bool>(const Context&)> createActions;
  std::function<Result<void>(const Context&, const WriteAheadLogEvent&, size_t)> processLoggerEvents;
};

struct receiveStateMachineDeps {
  log::Logger log;
  // The worker's cluster service: the cluster version for the restorer
  // choice. Without it the version counts as not known yet.
  std::shared_ptr<services::cluster::Cluster> cluster;
  // The target cluster's client (its coordinators).
  std::shared_ptr<sorveldb::Client> client;
  std::shared_ptr<MessagePublisher> controlPublisher;
  // The control channel's topic name, for the log.
  std::string controlChannel;
  std::shared_ptr<TaskController> controller;
  // Every time stamp of the machine; the context given to Run must carry the
  // same clock.
  Clock* clock = &RealClock();
  // The process-wide "Coordinator" tracker and a "DBServer" tracker of the
  // task; made when absent.
  std::shared_ptr<sorveldb::StatusTracker> coordinatorStatus;
  std::shared_ptr<sorveldb::StatusTracker> dbserverStatus;
  receiveStateMachineStandIns standIns;
};

inline constexpr int kRequestedChunkSize = 10000;
inline constexpr Duration kStartIncrementalSyncDelay = std::chrono::seconds(120);
inline constexpr Duration kMaxStartIncrementalSyncDelay = std::chrono::minutes(30);
inline constexpr Duration kNotAdmittedDelay = std::chrono::seconds(30);
inline constexpr Duration kWaitForKeysChunksDelay = std::chrono::seconds(60);
inline constexpr Duration kComparisonPendingDelay = std::chrono::seconds(5);

// The delay after a step without a known leader: 1.5 times the last one,
// within [100 ms, 5 s].
Duration noShardMasterBackoff(Duration last);
// The next wait for keys chunks: 1.5 times the last one, within [120 s, 30 min].
Duration recentStartIncrementalSyncDelayBackoff(Duration delay);
// The text of a receiver state for the status.
std::string getReceiverStatusMessage(int64_t state);
// The body of the receiver's ping (2001).
std::shared_ptr<PingMessage> NewControlPingMessage(bool outOfSyncRestart);

class receiveStateMachine final : public Controller,
                                  public ReceiveShardHost,
                                  public std::enable_shared_from_this<receiveStateMachine> {
 public:
  receiveStateMachine(receiveStateMachineConfig config, receiveStateMachineDeps deps);
  ~receiveStateMachine() override;

  void ChangeState(int64_t state, const std::vector<std::string>& reasons) override;
  Result<void> OnShardChanged(const Context& ctx, int shard_index, const std::string& shard_id,
                              const std::string& server_id, std::shared_ptr<sorveldb::Client> leader) override;
  void ProcessMessage(const Context& ctx, const tasks::statemachine::HeaderMessage& msg) override;
  void Run(const Context& ctx, std::function<void()> cancel, std::function<void()> notify) override;
  client::SynchronizationStatus Status() override;

  // What one step answers.
  struct StepResult {
    Duration delay{};
    bool stop = false;
    int64_t state = 0;
    Error err;
  };

 private:
  friend class receiveStateMachineAccess;

  // Under the lock.
  StepResult step(const Context& ctx, Duration last_delay);
  Duration onStart(const Context& ctx, const log::Logger& log);
  Result<void> onStartSendingDocumentUpdates(const Context& ctx, const log::Logger& log);
  Result<bool> onFailed(const Context& ctx);
  Result<void> sendFailureMessage(const Context& ctx);
  void restart(const Context& ctx);
  void changeState(int64_t state, bool wake_up);
  void fail(const std::string& reason) override;
  void checkValidSenderState(int64_t sender_state, const log::Logger& log);
  void closeKeyExchange(const Context& ctx, bool reset_chunk_lists);
  Result<std::shared_ptr<sorveldb::TargetCollection>> openCollection(const Context& ctx) override;
  void changeInSync(bool value) override;
  void dateInSync(Time fetched) override;

  // What the chunk actions and the WAL apply use (under the lock).
  const std::string& taskID() const override { return config_.taskID; }
  int64_t state() const override { return state_.state; }
  MessagePublisher& controlPublisher() override { return *deps_.controlPublisher; }
  const sorveldb::KeyExchange* currentKeyExchange() const override { return keyExchange_.currentKeyExchange.get(); }
  int64_t remoteChunkSize() const override { return keyExchange_.remote.data.ChunkSize; }
  Result<std::shared_ptr<sorveldb::Restorer>> getRestorer(const Context& ctx,
                                                          sorveldb::TargetCollection& collection) override;
  Result<void> truncateShard(const Context& ctx) override;
  sorveldb::StatusTracker& coordinatorStatus() override { return *coordinatorStatus_; }
  sorveldb::StatusTracker& dbserverStatus() override { return *dbserverStatus_; }
  actionRegistry& incrSyncActions() override { return incrSyncActions_; }
  writeWindow& documentWrites() override { return writes_; }
  const log::Logger& logger() const override { return log_; }
  bool isInSync() const override { return state_.inSync; }
  // The shard itself (the collection named by the shard ID) on its leader.
  Result<std::shared_ptr<sorveldb::TargetCollection>> openShard(const Context& ctx);
  client::SynchronizationStatus status() const;
  // Copies status() into the snapshot that Status reads.
  void refreshStatus();
  Duration capToMessageTimeout(Duration delay, Duration timeout) const;
  void processData(const Context& ctx, const tasks::statemachine::HeaderMessage& msg, const log::Logger& log);
  // What an answer of a chunk action, or a document write settled, means
  // for the machine: a data change noted, a restart or the end as failed.
  void onActionResult(const Context& ctx, const action::ProcessResult& r, const log::Logger& log);

  // The key-chunk comparison of states 2 and 3 (under the lock).
  Result<void> compareLocalKeysChunks(const Context& ctx);
  Result<int64_t> tryTruncateShardOptimization(const Context& ctx, int64_t remote_count);
  Result<bool> createActions(const Context& ctx);
  Result<void> compareAllKeysOfChunk(const Context& ctx, const sorveldb::KeysChunk& chunk, int index,
                                     const sorveldb::KeysChunkList& remote, std::vector<sorveldb::KeysChunk> local_overlap,
                                     std::vector<int> local_indices);
  Result<void> requestAdditionOfAllDocumentsOfChunk(const Context& ctx, const sorveldb::KeysChunk& chunk, int index);
  Result<void> deleteAllDocumentsInChunk(const Context& ctx, const sorveldb::KeysChunk& chunk, int index);

  // One complete write-ahead-log batch (under the lock).
  Result<void> processLoggerEvents(const Context& ctx, const WriteAheadLogEvent& batch, size_t size);

  std::unique_ptr<tasks::statemachine::Messenger> makePing();

  const receiveStateMachineConfig config_;
  const receiveStateMachineDeps deps_;
  Clock& clock_;
  log::Logger log_;

  std::mutex mutex_;
  struct {
    int64_t state = kReceiveStarting;
    Time timestamp{};
    bool inSync = false;
    // From when inSync holds (see dateInSync); zero when not known.
    Time inSyncAt{};
  } state_;
  std::shared_ptr<trigger::Trigger> changedTrigger_ = std::make_shared<trigger::Trigger>();
  Time lastStartIncrementalSyncMsg_{};
  Time originalStartIncrementalSyncMsg_{};
  Duration recentStartIncrementalSyncDelay_ = kStartIncrementalSyncDelay;
  int64_t lastMsgCounter_ = 0;
  std::string lastMsgSenderID_;
  Time lastMsgTime_{};
  Time lastDataChangeTime_{};
  std::string expectedActionID_;
  std::string handshakeID_;
  Duration dataDelay_{};
  std::function<void()> stateNotifierTrigger_;
  struct {
    int requestedChunkSize = kRequestedChunkSize;
    std::shared_ptr<sorveldb::Batch> currentBatch;
    std::shared_ptr<const sorveldb::KeyExchange> currentKeyExchange;
    // The sender's chunks as a searchable list, made when its KeysChunks is complete.
    sorveldb::KeysChunkList remoteList;
    tasks::statemachine::DataMessage dataMessage;
    struct {
      std::optional<sorveldb::KeysChunkList> keysChunks;
      size_t index = 0;
      int chunksRemoved = 0;
    } local;
    struct {
      IncrementalSyncResponseMessage data;
      size_t index = 0;
      int chunksMatched = 0;
    } remote;
  } keyExchange_;
  tasks::statemachine::DataMessage writeAheadLogMessage_;
  struct {
    std::string initialID;
    std::string id;
    std::shared_ptr<sorveldb::Client> client;
    std::string shardID;
    int shardIndex = 0;
    Time lastChangeTime{};
  } dbserver_;
  actionRegistry incrSyncActions_;
  std::shared_ptr<sorveldb::StatusTracker> coordinatorStatus_;
  std::shared_ptr<sorveldb::StatusTracker> dbserverStatus_;
  // A write that ends wakes the step loop to settle it.
  writeWindow writes_{kMaxDocumentWritesInFlight, log_, [trigger = changedTrigger_] { trigger->Fire(); }};
  struct {
    std::string reason;
    bool messageReceived = false;
    bool messageSent = false;
  } failureStatus_;
  bool avoidFailureHandshake_ = false;

  // The state code of the last step, read by the ping loop.
  std::atomic<int32_t> pingState_{0};

  mutable std::mutex statusMu_;
  client::SynchronizationStatus statusSnapshot_;
};

// Cannot fail; the machine starts in state 0 and runs only when Run is called.
std::shared_ptr<receiveStateMachine> NewReceiveStateMachine(receiveStateMachineConfig config,
                                                            receiveStateMachineDeps deps);

}  // namespace vivodareze::tasks::shard
