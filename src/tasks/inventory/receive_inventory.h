// The target data center's receive-inventory task: it applies the source's
// inventory update messages to the target cluster, database by database.
//
// Run starts two parts that share a slot of one message: the reader
// subscribes to the task's data channel on the source's queue, joins the
// chunks of each message, commits every queue message once handled and puts
// each complete update (never a ping) into the slot, replacing one not yet
// taken; the applier takes the newest update and applies it. An update that
// failed for some database stays pending and is tried again after 2 s, 3 s,
// 4.5 s ... at most 30 s, unless a newer one arrives first. Once one is
// applied, the applier asks the masters every 30 s how many shards they
// hold, and applies it again when they hold fewer than right after it.
//
// The operations below change one collection, one view or the indexes of one
// collection on the target, and ask the worker's own masters to start or to
// stop synchronizing the shards of a collection. Each answers its first
// failure and undoes nothing: the next update finds what is left to do.
//
// Collection classes (collection_names.h) decide what is never created,
// changed or dropped. Requests to the masters name the source collection;
// calls on the target's collection its target name.
//
// Fan-out to the masters is bounded: at most kShardSyncsInFlight
// synchronization requests and kShardCancellationsInFlight cancellations of
// one collection are in flight at a time; once one cancellation has failed
// for good, the ones not yet started are not sent.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/client_rest.h"
#include "client/internal_records.h"
#include "pkg/sorveldb/inventory.h"
#include "pkg/sorveldb/status_tracker.h"
#include "platform/log/logger.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "quorvex/v2/sorveldb/collection_records.h"
#include "quorvex/v2/sorveldb/database.h"
#include "services/mqueue/mqueue.h"
#include "tasks/statemachine/data_message.h"
#include "tasks/task_data.h"
#include "tasks/task_worker.h"
#include "tasks/inventory/diff.h"
#include "tasks/inventory/local_cluster.h"
#include "tasks/inventory/update_message.h"

namespace vivodareze::tasks::inventory {

inline constexpr int kShardSyncsInFlight = 5;
inline constexpr int kShardCancellationsInFlight = 5;
// How long one shard request to the masters is retried.
inline constexpr Duration kShardRequestTimeout = seconds(60);

// How long the reader tries to subscribe before the task gives up.
inline constexpr Duration kSubscribeTimeout = seconds(180);
// A subscription that brings nothing for this long is made again.
inline constexpr Duration kNextMessageTimeout = seconds(450);
// The pauses before a pending update is applied again.
inline constexpr Duration kMinRetryDelay = seconds(2);
inline constexpr Duration kMaxRetryDelay = seconds(30);
// How often the applier, once an update is applied, compares the masters'
// shard count with the one that followed the update, and the bound of that
// call.
inline constexpr Duration kShardCheckInterval = seconds(30);
inline constexpr Duration kShardCheckCallTimeout = seconds(20);

struct ReceiveInventoryOptions {
  tasks::TaskData task;
  std::shared_ptr<LocalCluster> cluster;
  // The REST client toward the worker's own masters.
  std::shared_ptr<client::API> masterClient;
  // The shared coordinator tracker when none is given.
  sorveldb::StatusTracker* coordinatorStatus = nullptr;
  int64_t minReplicationFactor = 1;
  int64_t maxReplicationFactor = 10;
  log::Logger log;
  // The worker's status service (the total of shards to synchronize).
  std::shared_ptr<client::StatusAPI> statusAPI;
  // The source data center's queue, which holds the task's data channel.
  std::shared_ptr<services::mqueue::MessageQueue> remoteMQ;
  // Every wait of the task.
  Clock* clock = &RealClock();
};

using UpdateSlot = SlotChannel<std::shared_ptr<const UpdateMessage>>;

// What one subscription ended with.
struct [[nodiscard]] ReceiveOutcome {
  bool mustEnd = false;
  Error err;
};

class receiveInventory final : public tasks::TaskWorker {
 public:
  explicit receiveInventory(ReceiveInventoryOptions options);
  ~receiveInventory() override;

  // Forgets the total last reported, so the next update reports it again.
  Result<void> CleanUp(const Context& ctx) override;
  Result<void> RenewTokens(const Context& ctx) override;
  // Runs until stopped (no error) or until no subscription could be made.
  Result<void> Run() override;
  void Stop(bool wait_until_finished) override;
  const tasks::TaskData& Task() const { return task_; }

  // The reader and the applier (Run starts both).
  Result<void> runSubscribeAndReceive(const Context& ctx, UpdateSlot& slot);
  ReceiveOutcome subscribeAndReceive(const Context& ctx, UpdateSlot& slot);
  void processUpdateMessages(const Context& ctx, UpdateSlot& slot);
  // The shards of every announced collection whose shards are synchronized.
  static int64_t countTotalNumberOfShardsToSync(const UpdateMessage& message);

  // The factor raised to the configured minimum, then lowered to the maximum.
  int64_t GetAllowedReplicationFactor(int64_t replication_factor) const;

  Result<void> addCollection(const Context& ctx, ::vivodareze::quorvex::v2::sorveldb::Database& db,
                             const sorveldb::InventoryCollection& source);
  Result<void> updateCollection(const Context& ctx, ::vivodareze::quorvex::v2::sorveldb::Database& db, const diffCollection& diff);
  Result<void> updateProperties(const Context& ctx, ::vivodareze::quorvex::v2::sorveldb::Database& db,
                                const std::string& target_name,
                                const ::vivodareze::quorvex::v2::sorveldb::SetCollectionPropertiesOptions& options);
  // The parameters are the source's for a re-creation, the target's for a
  // removal. Shard synchronization is cancelled before anything is dropped.
  Result<void> removeCollection(const Context& ctx, ::vivodareze::quorvex::v2::sorveldb::Database& db, const std::string& reason,
                                const sorveldb::CollectionParameters& parameters);
  Result<void> ensureIndexes(const Context& ctx, ::vivodareze::quorvex::v2::sorveldb::Database& db, const std::string& target_name,
                             const std::vector<sorveldb::InventoryIndex>& indexes);
  Result<void> addView(const Context& ctx, ::vivodareze::quorvex::v2::sorveldb::Database& db, sorveldb::InventoryView view);
  Result<void> updateView(const Context& ctx, ::vivodareze::quorvex::v2::sorveldb::Database& db, sorveldb::InventoryView view);
  Result<void> removeView(const Context& ctx, ::vivodareze::quorvex::v2::sorveldb::Database& db, const sorveldb::InventoryView& view);
  Result<void> ensureSynchronizingShards(const Context& ctx, const std::string& database,
                                         const sorveldb::InventoryCollection& collection);
  Result<void> ensureShardSync(const Context& ctx, const std::string& database, const std::string& collection,
                               int shard_index);
  // Cancels the synchronization of every shard listed, a 404 answer counting
  // as done; at most kShardCancellationsInFlight at a time.
  struct ShardRef {
    std::string collection;
    int index = 0;
  };
  Result<void> cancelShards(const Context& ctx, const log::Logger& log, const std::string& database,
                            const std::vector<ShardRef>& shards);

  // Brings one announced database in line: creates it when missing, then
  // carries out the differences in their fixed order; the first failure ends
  // it and the rest waits for the next attempt.
  Result<void> updateDatabase(const Context& ctx, const DatabaseInventory& entry);
  // The factor moved into the target cluster's own [minimum, maximum].
  Result<int64_t> adjustReplicationFactorToAllowedRange(const Context& ctx, int64_t factor);
  // Drops the target databases the announcement lacks, each only after the
  // synchronization of all its shards was cancelled.
  Result<void> removeObsoleteDatabases(const Context& ctx, const std::vector<DatabaseInventory>& announced);
  Result<void> removeObsoleteDatabase(const Context& ctx, const std::string& name,
                                      const sorveldb::DatabaseInventory& inventory);

 private:
  Result<void> applyDiff(const Context& ctx, const log::Logger& log, ::vivodareze::quorvex::v2::sorveldb::Database& db,
                         const DatabaseDiff& diff, const ViewDiff& views);
  Result<void> writeView(const Context& ctx, ::vivodareze::quorvex::v2::sorveldb::Database& db, sorveldb::InventoryView view,
                         bool create);
  Error track(const log::Logger& log, Error err, std::string_view context);
  void handleQueueMessage(const Context& ctx, services::mqueue::Delivery& delivery, tasks::statemachine::DataMessage& accumulator,
                          UpdateSlot& slot);
  // Applies one update; true when every part of it succeeded.
  bool applyUpdate(const Context& ctx, const UpdateMessage& message);
  // The number of shards the masters hold while they synchronize them;
  // nullopt otherwise or when they cannot be asked.
  std::optional<int64_t> incomingShardCount(const Context& ctx);
  // True when the masters hold fewer shards than after the last update
  // applied; a count that rose becomes the new measure.
  bool shardsLost(const Context& ctx, std::optional<int64_t>& shards_after_apply);

  tasks::TaskData task_;
  std::shared_ptr<LocalCluster> cluster_;
  std::shared_ptr<client::API> masterClient_;
  sorveldb::StatusTracker& coordinatorStatus_;
  int64_t minReplicationFactor_;
  int64_t maxReplicationFactor_;
  log::Logger log_;
  std::shared_ptr<client::StatusAPI> statusAPI_;
  std::shared_ptr<services::mqueue::MessageQueue> remoteMQ_;
  CancelContext root_;
  Event finished_;
  std::atomic<int64_t> lastKnownNumberOfShards_{0};
};

// The receive-inventory task of a worker; nothing runs until Run.
Result<std::shared_ptr<receiveInventory>> NewReceiveInventoryWorker(ReceiveInventoryOptions options);

}  // namespace vivodareze::tasks::inventory
