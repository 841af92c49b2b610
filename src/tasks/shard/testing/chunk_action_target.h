// The target side of a shard for tests of the receive side's writes: an
// emulated cluster with one collection of one or more shards, and a
// ReceiveShardHost over it that plays the receive machine's part (its
// control publisher, key exchange on the shard's leader, collection through
// the coordinators, truncation of the shard on its leader, in-sync flag and
// failure), recording what the writes asked of it. Data messages are made
// as a sender's publisher would send them, split into chunks on request.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "cluster-emulator/cluster.h"
#include "pkg/sorveldb/client.h"
#include "pkg/sorveldb/key_exchange.h"
#include "pkg/sorveldb/restorer.h"
#include "platform/runtime/clock.h"
#include "tasks/shard/action_registry.h"
#include "tasks/shard/action_registry_host.h"
#include "tasks/shard/testing/capturing_publisher.h"
#include "tasks/shard/testing/emulated_source.h"
#include "tasks/shard/write_window.h"
#include "tasks/statemachine/header.h"

namespace vivodareze::tasks::shard::testing {

class EmulatedTarget {
 public:
  struct Options {
    int dbservers = 2;
    int shards = 1;
    std::string database = "shop";
    std::string collection = "orders";
  };

  static Result<std::unique_ptr<EmulatedTarget>> Start(Options options);
  ~EmulatedTarget();

  emulator::Cluster& cluster() { return cluster_->cluster(); }
  const Options& options() const { return options_; }
  // The collection's shards in the order of their IDs.
  std::vector<std::string> Shards();
  // The client of the cluster's coordinator.
  const std::shared_ptr<sorveldb::Client>& Coordinator() const { return coordinator_; }
  // A client of the shard's leader DB server.
  Result<std::shared_ptr<sorveldb::Client>> Leader(const std::string& shard);

  // Writes documents (a JSON list) through the coordinator, revisions kept
  // when the documents carry "_key", "_id" and "_rev".
  Result<void> Insert(const std::string& json_list);
  // Key to revision of every document of a shard.
  std::map<std::string, std::string> Documents(const std::string& shard);
  // Of the whole collection.
  std::map<std::string, std::string> AllDocuments();
  // Makes every coordinator answer `status` to paths with the prefix (0: off).
  Result<void> FailCoordinatorPaths(const std::string& prefix, int status);
  // The same on the DB servers.
  Result<void> FailDBServerPaths(const std::string& prefix, int status);

 private:
  explicit EmulatedTarget(Options options) : options_(std::move(options)) {}

  Options options_;
  std::unique_ptr<EmulatedSource> cluster_;
  std::shared_ptr<sorveldb::Client> coordinator_;
};

class TargetHost final : public ReceiveShardHost {
 public:
  TargetHost(EmulatedTarget& target, std::string shard, Clock& clock);
  ~TargetHost() override;

  const std::string& taskID() const override { return taskID_; }
  int64_t state() const override { return state_; }
  MessagePublisher& controlPublisher() override { return publisher_; }
  const sorveldb::KeyExchange* currentKeyExchange() const override { return keyExchange_.get(); }
  int64_t remoteChunkSize() const override { return chunkSize_; }
  Result<std::shared_ptr<sorveldb::TargetCollection>> openCollection(const Context& ctx) override;
  Result<std::shared_ptr<sorveldb::Restorer>> getRestorer(const Context& ctx,
                                                          sorveldb::TargetCollection& collection) override;
  Result<void> truncateShard(const Context& ctx) override;
  sorveldb::StatusTracker& coordinatorStatus() override { return *coordinatorStatus_; }
  sorveldb::StatusTracker& dbserverStatus() override { return *dbserverStatus_; }
  actionRegistry& incrSyncActions() override { return registry_; }
  writeWindow& documentWrites() override { return writes_; }
  const log::Logger& logger() const override { return log_; }
  bool isInSync() const override { return inSync_; }
  void changeInSync(bool value) override;
  void dateInSync(Time fetched) override;
  void fail(const std::string& reason) override;

  // Opens a batch and a key exchange of the shard on its leader and answers
  // the local key chunks; the held chunk size becomes chunk_size.
  Result<sorveldb::KeysChunkList> OpenKeyExchange(const Context& ctx, int chunk_size);
  void CloseKeyExchange(const Context& ctx);
  void SetChunkSize(int64_t size) { chunkSize_ = size; }
  void SetState(int64_t state) { state_ = state; }
  // Writes go through this restorer instead of the collection's own.
  void SetRestorer(std::shared_ptr<sorveldb::Restorer> restorer) { restorer_ = std::move(restorer); }
  // openCollection fails with err (none: works again).
  void SetOpenCollectionError(Error err) { openError_ = std::move(err); }

  CapturingPublisher& publisher() { return publisher_; }
  const std::string& shard() const { return shard_; }
  // The reasons given to fail, in order.
  const std::vector<std::string>& failures() const { return failures_; }
  // Every change of the in-sync flag, in order.
  const std::vector<bool>& inSyncChanges() const { return inSyncChanges_; }
  Time inSyncAt() const { return inSyncAt_; }
  int shardTruncations() const { return shardTruncations_; }

 private:
  EmulatedTarget& target_;
  const std::string shard_;
  const std::string taskID_ = "receive-task";
  log::Logger log_;
  CapturingPublisher publisher_;
  actionRegistry registry_;
  writeWindow writes_{kMaxDocumentWritesInFlight, log_};
  std::shared_ptr<sorveldb::StatusTracker> coordinatorStatus_;
  std::shared_ptr<sorveldb::StatusTracker> dbserverStatus_;
  std::shared_ptr<sorveldb::Batch> batch_;
  std::unique_ptr<sorveldb::KeyExchange> keyExchange_;
  std::shared_ptr<sorveldb::Restorer> restorer_;
  Error openError_;
  int64_t chunkSize_ = 10000;
  int64_t state_ = 3;
  bool inSync_ = false;
  Time inSyncAt_{};
  std::vector<bool> inSyncChanges_;
  std::vector<std::string> failures_;
  int shardTruncations_ = 0;
};

// A writer that records every call (with the time-out its attempt had),
// fails the calls the test scripts, and otherwise writes into the target
// through the default writer.
class RecordingRestorer final : public sorveldb::Restorer {
 public:
  struct Call {
    std::string op;  // "restore", "remove" or "truncate"
    std::vector<std::string> keys;
    // The attempt's time left when the call was made; 0 without a deadline.
    Duration timeout{};
  };

  Result<void> RemoveDocument(const Context& ctx, sorveldb::TargetCollection& collection,
                              const std::string& key) override;
  Result<void> RemoveDocuments(const Context& ctx, sorveldb::TargetCollection& collection,
                               const std::vector<std::string>& keys) override;
  Result<void> RestoreDocument(const Context& ctx, sorveldb::TargetCollection& collection, const std::string& key,
                               const std::string& document) override;
  Result<void> RestoreDocuments(const Context& ctx, sorveldb::TargetCollection& collection,
                                const std::vector<std::string>& keys,
                                const std::vector<std::string_view>& documents) override;
  Result<void> Truncate(const Context& ctx, sorveldb::TargetCollection& collection) override;

  // Every call of the op ("restore", "remove", "truncate") fails with err
  // (none: they work again).
  void FailAll(const std::string& op, Error err);
  // Called at the start of every call.
  void OnCall(std::function<void(const Call&)> hook) { hook_ = std::move(hook); }

  std::vector<Call> Calls() const;
  // The calls as "restore(a,b)", "remove(c)", "truncate()".
  std::vector<std::string> Summary() const;

 private:
  Result<void> record(const Context& ctx, std::string op, std::vector<std::string> keys);

  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::map<std::string, Error> failing_;
  std::function<void(const Call&)> hook_;
  sorveldb::DefaultRestorer default_;
};

// Runs fn on a thread while moving the clock to each pause of a retry, so
// that retries which fail for good run out in manual time. An attempt's own
// time-out (a timer due exactly `attempt` from now) is never moved to, so an
// attempt ends by itself. Answers the manual time that passed; fails the
// test when fn does not end within a generous real-time limit.
Duration RunAdvancing(ManualClock& clock, Duration attempt, const std::function<void()>& fn);

// The queue messages of one data message as its receiver reads them: the
// body under the action, from sender to receiver, cut into chunks of about
// chunk_size bytes when its text is longer.
std::vector<tasks::statemachine::HeaderMessage> ReceivedDataMessages(
    const std::string& sender, const std::string& receiver, const std::string& action,
    std::shared_ptr<const tasks::statemachine::DataBuilder> body, bool last_part,
    uint64_t chunk_size = uint64_t{1} << 30);

}  // namespace vivodareze::tasks::shard::testing
