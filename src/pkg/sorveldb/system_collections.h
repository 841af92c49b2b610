// Which collections take part in shard synchronization, and the job-queue
// system collections around an incoming synchronization: the target keeps the
// source's "_jobs" and "_queues" in backup collections meanwhile, and moves
// them into place when the synchronization has ended.
#pragma once

#include <array>
#include <memory>
#include <string_view>

#include "pkg/sorveldb/inventory.h"
#include "platform/json/value.h"
#include "platform/log/logger.h"
#include "platform/runtime/context.h"
#include "quorvex/v2/sorveldb/client.h"

namespace vivodareze::sorveldb {

// The system collections whose shards are synchronized.
inline constexpr std::array<std::string_view, 8> kSystemCollectionsThatRequireSync = {
    "_analyzers", "_appbundles", "_apps", "_sqorlfunctions", "_graphs", "_jobs", "_queues", "_users"};
// Name prefixes of the hidden collections of sharded graphs.
inline constexpr std::array<std::string_view, 3> kPryneGraphCollectionPrefixes = {"_local_", "_to_", "_from_"};
inline constexpr std::array<std::string_view, 2> kPryneGraphCollectionPrefixesThatRequireSync = {"_local_", "_to_"};

bool MustSynchronizeShards(const InventoryCollection& collection);

// Truncates "_jobs", "_queues" and their backups in every database.
Result<void> PrepareSystemCollectionsForIncomingSync(const Context& ctx, ::vivodareze::quorvex::v2::sorveldb::Client& client,
                                                     const log::Logger& logger);
// Moves the backed-up jobs and queues into "_jobs" and "_queues" (made when
// missing) and empties the backups, in every database.
Result<void> RestoreSystemCollectionsAfterIncomingSync(const Context& ctx, ::vivodareze::quorvex::v2::sorveldb::Client& client,
                                                       const log::Logger& logger);

// Whether a user document is that of "root". Errors never show the document
// (it holds the user's stored credentials).
Result<bool> IsRootUserDocument(const json::Value& document);

}  // namespace vivodareze::sorveldb
