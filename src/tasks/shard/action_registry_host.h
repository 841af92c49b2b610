// What the chunk actions and the write-ahead-log apply need of the
// receive-shard state machine that owns them. The machine implements it;
// every call is made on one of its threads with its lock held, so nothing
// here may take that lock again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/sorveldb/key_exchange.h"
#include "pkg/sorveldb/restorer.h"
#include "pkg/sorveldb/status_tracker.h"
#include "platform/log/logger.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "tasks/shard/publisher.h"

namespace vivodareze::tasks::shard {

class actionRegistry;
class writeWindow;

class ReceiveShardHost {
 public:
  virtual ~ReceiveShardHost() = default;

  // The "sender" of every control message the machine sends.
  virtual const std::string& taskID() const = 0;
  // The machine's current state code, sent as "sender-state".
  virtual int64_t state() const = 0;
  virtual MessagePublisher& controlPublisher() = 0;
  // The open local key exchange on the shard's leader; null when none is open.
  virtual const sorveldb::KeyExchange* currentKeyExchange() const = 0;
  // The chunk size held with the sender's key chunks; the size of the local
  // key chunks once the local key exchange is open (10000).
  virtual int64_t remoteChunkSize() const = 0;
  // The task's collection in the target cluster, through the coordinators;
  // a failure is reported to coordinatorStatus by the machine.
  virtual Result<std::shared_ptr<sorveldb::TargetCollection>> openCollection(const Context& ctx) = 0;
  // GetRestorer for the collection with the worker's cluster service.
  virtual Result<std::shared_ptr<sorveldb::Restorer>> getRestorer(const Context& ctx,
                                                                  sorveldb::TargetCollection& collection) = 0;
  // Truncates the shard itself (the collection named by the shard ID) on its
  // leader DB server; the collection's other shards are not touched.
  virtual Result<void> truncateShard(const Context& ctx) = 0;
  virtual sorveldb::StatusTracker& coordinatorStatus() = 0;
  virtual sorveldb::StatusTracker& dbserverStatus() = 0;
  virtual actionRegistry& incrSyncActions() = 0;
  // The document writes of the chunk actions still running or not settled.
  virtual writeWindow& documentWrites() = 0;
  virtual const log::Logger& logger() const = 0;

  // The in-sync flag of the status ("in_sync").
  virtual bool isInSync() const = 0;
  // Sets the flag and calls the status notifier.
  virtual void changeInSync(bool value) = 0;
  // Dates the set flag: the start, on the source's clock, of the fetch of
  // the source's log whose batch set or kept it (zero: not known). Falls
  // with the flag.
  virtual void dateInSync(Time fetched) = 0;
  // Puts the machine into its failed state (9999) with the reason.
  virtual void fail(const std::string& reason) = 0;
};

}  // namespace vivodareze::tasks::shard
