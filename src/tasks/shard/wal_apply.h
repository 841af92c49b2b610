// Writes one batch of the source shard's write-ahead-log events into the
// target collection, in the order of the events: a run of stores goes out as
// one bulk write, a run of removals as one bulk removal, and a truncation
// writes what is pending first. Each write is retried within a time-out
// sized by the amount of data; a write that still fails puts the machine into
// its failed state, and the rest of the batch is not applied.
//
// The machine's in-sync flag is set by a batch without events whose source
// database is read-only, and cleared (before anything is written) by any
// other batch.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "pkg/sorveldb/replication_types.h"
#include "services/cluster/logger_events.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "tasks/shard/action_registry_host.h"

namespace vivodareze::tasks::shard {

// Event types.
inline constexpr int64_t kEventTruncate = 2004;
inline constexpr int64_t kEventInsert = 2300;
inline constexpr int64_t kEventReplace = 2301;
inline constexpr int64_t kEventRemove = 2302;

// The time-out of one attempt to store n documents read from a message of
// data_size bytes: 50 ms a document and 100 ms per whole 4096 bytes, at least
// 60 s; above 30 min it is 60 min for documents of more than 100000 bytes on
// average, else 30 min.
Duration createRestoreTimeout(int64_t documentCount, int64_t dataSize);
// The time-out of one attempt to remove n documents: 25 ms each, within
// [60 s, 30 min].
Duration createRemoveTimeout(int64_t documentCount);

// Applies the events of one complete 5010 message. An error (the collection
// or its writer is not available) asks the caller to restart; a write that
// fails for good answers no error, having failed the machine through the
// host. message_size is the length of the JSON the batch was read from;
// fetched is the start of the source's fetch behind the batch when that
// fetch read the log to its end (else zero), which dates an in-sync batch.
Result<void> processLoggerEvents(const Context& ctx, ReceiveShardHost& host,
                                 const services::cluster::LoggerEvents& events,
                                 bool databaseReadOnly, int64_t messageSize, Time fetched = Time{});

// True for a batch without events from a read-only source database.
bool isInSync(const services::cluster::LoggerEvents& events, bool databaseReadOnly);

}  // namespace vivodareze::tasks::shard
