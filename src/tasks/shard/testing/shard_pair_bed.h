// One shard synchronized end to end in one process, as two workers of two
// data centers would run it: an emulated source cluster and an emulated
// target cluster, each with the worker's cluster service running on it and a
// local direct queue served over loopback HTTP; the send-shard task
// publishes its data channel into the source's queue and reads its control
// channel through a remote queue from the target's holder, the receive-shard
// task the other way round. Statuses go to a recording status service.
//
// Each task can be started, stopped and started again (a new task on the
// same channels, as a worker would make it after a restart). The proof of a
// synchronization is Compare: the target shard's keys, revisions and
// document bytes against the source shard's.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cluster-emulator/cluster.h"
#include "pkg/logging/logging.h"
#include "platform/log/writer.h"
#include "platform/runtime/context.h"
#include "services/cluster/cluster.h"
#include "services/mqueue/direct/local.h"
#include "services/mqueue/direct/testing/loopback_holder.h"
#include "services/mqueue/receive_budget.h"
#include "tasks/shard/publisher.h"
#include "tasks/shard/shard_task.h"
#include "tasks/shard/testing/emulator_process.h"
#include "tasks/shard/testing/messages.h"
#include "tasks/shard/testing/shard_task_fakes.h"

namespace vivodareze::client {
class ClientCache;
}

namespace vivodareze::tasks::shard::testing {

struct ShardPairOptions {
  std::string database = "shop";
  // A system collection of the database ("_analyzers") is used as it is.
  std::string collection = "orders";
  int dbservers = 2;
  // Bytes of documents in one "docs" answer of the source's key exchange.
  size_t docs_max_bytes = size_t{4} << 20;
  // Exclude the root user on the receiving worker.
  bool excludeRootUser = false;
  // Shards of the collection: shard 0 belongs to StartSender and
  // StartReceiver, the others to StartPair.
  int shards = 1;
  // Non-empty: the cluster-emulator program to run each cluster as a
  // process of its own, so that this process holds only what the two
  // workers hold. Such clusters are reached over HTTP alone (Call,
  // DocumentCount); Source, Target, the writes and Compare need clusters
  // in this process.
  std::string emulatorBinary;
  // The physical memory each local direct queue takes its budget from (half
  // of it).
  uint64_t queueMemory = uint64_t{1} << 32;
  // What the remote queues' fetch answers are held against; the process's
  // one when null.
  services::mqueue::ReceiveBudget* receiveBudget = nullptr;
};

// Publishes through the task's publisher and counts the queue messages of
// each data type and control command that went out.
class CountingPublisher final : public MessagePublisher {
 public:
  explicit CountingPublisher(std::shared_ptr<MessagePublisher> inner) : inner_(std::move(inner)) {}
  bool CanTakeMoreData() override { return inner_->CanTakeMoreData(); }
  void Close() override { inner_->Close(); }
  Result<void> PublishMessage(tasks::statemachine::Messenger& m) override;
  Result<void> PublishWithRetryMessage(const Context& ctx, tasks::statemachine::Messenger& m) override;
  Time TimeOfLastPublish() override { return inner_->TimeOfLastPublish(); }

  int64_t Count(int64_t code) const;
  // When the first message of the code went out (steady clock), if any did.
  std::optional<std::chrono::steady_clock::time_point> FirstPublished(int64_t code) const;

 private:
  void count(tasks::statemachine::Messenger& m);
  std::shared_ptr<MessagePublisher> inner_;
  mutable std::mutex mu_;
  std::map<int64_t, int64_t> counts_;
  std::map<int64_t, std::chrono::steady_clock::time_point> first_;
};

// How the target shard differs from the source shard.
struct ShardComparison {
  size_t sourceDocuments = 0;
  size_t targetDocuments = 0;
  size_t sourceBytes = 0;  // of the source's documents
  std::vector<std::string> missing;    // keys only on the source
  std::vector<std::string> extra;      // keys only on the target
  std::vector<std::string> different;  // keys whose revision or bytes differ
  bool Equal() const { return missing.empty() && extra.empty() && different.empty(); }
  // A short account for a failed expectation.
  std::string Summary() const;
};

// Documents [from, to) as JSON lists of at most per_list documents each:
// keys drawn from every character a key may hold, every 997th document over
// 64 KiB; `version` changes every document's content.
std::vector<std::string> PairDocuments(int from, int to, int version = 0, int per_list = 1000);
// The key of document i in PairDocuments.
std::string PairKey(int i);

class ShardPairBed {
 public:
  static Result<std::unique_ptr<ShardPairBed>> Start(ShardPairOptions options = {});
  ~ShardPairBed();

  emulator::Cluster& Source() { return *source_.emulator; }
  emulator::Cluster& Target() { return *target_.emulator; }
  services::cluster::Cluster& SourceCluster() { return *source_.cluster; }
  services::cluster::Cluster& TargetCluster() { return *target_.cluster; }
  const ShardPairOptions& options() const { return options_; }
  // The shard's name in each cluster.
  const std::string& SourceShard() const { return source_.shard; }
  const std::string& TargetShard() const { return target_.shard; }

  // Writes through a coordinator of the cluster (a JSON list of documents,
  // one key to remove, the whole collection to truncate).
  Result<void> Insert(emulator::Cluster& c, const std::string& json_list);
  Result<void> Replace(emulator::Cluster& c, const std::string& json_list);
  Result<void> Remove(emulator::Cluster& c, const std::string& key);
  Result<void> Truncate(emulator::Cluster& c);
  // The source database read-only (or writable again).
  Result<void> SetSourceReadOnly(bool read_only);

  // A new task of the side on the shard's channels, Run on a thread of its
  // own and CleanUp (its final status) once Run ended, as the worker runs
  // it. A running task of that side is stopped first.
  Result<void> StartSender();
  Result<void> StartReceiver();
  // Stop(true) of the side's task; answers what its Run returned (nullopt
  // when none ran).
  std::optional<Result<void>> StopSender();
  std::optional<Result<void>> StopReceiver();
  // Stops both tasks and starts two new ones on new channels, as the masters
  // do after a failed synchronization of the shard.
  Result<void> StartOnNewChannels();
  // Whether the side's Run has returned by itself.
  bool SenderEnded();
  bool ReceiverEnded();
  // A further send and receive task on shard `index` (1 and up) on channels
  // of their own, running until StopPairs or the end of the bed: many
  // shards served by the same two workers.
  Result<void> StartPair(int index);
  void StopPairs();
  // The shards whose receive task reported "running" last.
  size_t StreamingShards() const;
  // Fetches and commits that reached the two queue holders so far.
  int QueueRequests() const;

  // Queue messages the send tasks published, by data type, over all
  // senders started so far.
  int64_t DataMessages(int64_t type) const;
  int64_t ControlMessages(int64_t command) const;
  // When the first data message of the type went out, over all senders.
  std::optional<std::chrono::steady_clock::time_point> FirstDataMessage(int64_t type) const;
  RecordingStatus& Status() { return *status_; }
  // The statuses ("initial-sync", "running" ...) of the sender's (outgoing)
  // or the receiver's entries as reported, in order, repeated ones once.
  std::vector<std::string> Statuses(bool outgoing) const;
  // Whether the side's last entry says that the shard is in sync.
  bool LastInSync(bool outgoing) const;
  FakeTaskController& TaskController() { return *controller_; }
  // The log of both tasks (JSON lines, info level and above).
  std::string LogText() const { return logs_->Text(); }

  // A call to the side's coordinator as its superuser (clusters in
  // processes of their own); answers the body of a 2xx answer.
  Result<std::string> Call(bool source, const std::string& method, const std::string& path, std::string body = {});
  // The documents the side's shard holds, however the cluster runs.
  Result<size_t> DocumentCount(bool source);

  // The target shard against the source shard, document by document.
  ShardComparison Compare();
  // Polls (bounded, real time) until Compare finds both equal.
  bool AwaitEqual(std::chrono::milliseconds limit = std::chrono::seconds(120));
  // Polls (bounded, real time) until the target shard holds at least n documents.
  bool AwaitTargetDocuments(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(120));

 private:
  struct Side {
    std::unique_ptr<emulator::Cluster> emulator;  // in this process
    std::unique_ptr<EmulatorProcess> process;     // or in one of its own
    std::shared_ptr<services::cluster::Cluster> cluster;
    std::future<Result<void>> clusterRun;
    std::shared_ptr<services::mqueue::direct::DirectLocalMQ> local;
    std::unique_ptr<services::mqueue::direct::testing::LoopbackHolder> holder;
    std::string shard;
  };
  struct Running {
    std::shared_ptr<shardTask> task;
    std::future<Result<void>> run;
  };

  explicit ShardPairBed(ShardPairOptions options) : options_(std::move(options)) {}
  Result<void> startSide(Side& side, uint64_t first_revision);
  // Starts the side's cluster as a process and makes the database and the
  // collection through its coordinator.
  Result<void> startProcessSide(Side& side);
  Result<std::shared_ptr<services::mqueue::MessageQueue>> remoteOf(Side& other);
  std::optional<Result<void>> stop(Running& r);
  ShardTaskConfig config(bool sender, int shard) const;
  Result<Running> startTask(bool sender, int shard);

  ShardPairOptions options_;
  CancelContext clusters_ = WithCancel(Context::Background());
  std::shared_ptr<logging::Service> serviceLogs_;
  std::shared_ptr<log::MemoryWriter> logs_ = std::make_shared<log::MemoryWriter>();
  std::shared_ptr<RecordingStatus> status_ = std::make_shared<RecordingStatus>();
  std::shared_ptr<FakeTaskController> controller_ = std::make_shared<FakeTaskController>();
  std::shared_ptr<client::ClientCache> cache_;
  Side source_;
  Side target_;
  std::vector<std::shared_ptr<CountingPublisher>> dataPublishers_;
  std::vector<std::shared_ptr<CountingPublisher>> controlPublishers_;
  Running sender_;
  Running receiver_;
  std::vector<Running> pairs_;  // of StartPair
  int generation_ = 0;  // of the channels
};

}  // namespace vivodareze::tasks::shard::testing
