// The codes of the shard protocol: control commands (receiver to sender,
// written in "command") and data types (sender to receiver, in "type").
#pragma once

#include <cstdint>

namespace vivodareze::tasks::shard {

// Control commands.
inline constexpr int64_t kStartIncrementalSync = 1001;
inline constexpr int64_t kSendKeysOfChunk = 1002;
inline constexpr int64_t kSendAllDocsOfChunk = 1003;
inline constexpr int64_t kSendSomeDocsOfChunk = 1004;
inline constexpr int64_t kStartSendingDocumentUpdates = 1010;
inline constexpr int64_t kControlPing = 2001;

// Data types.
inline constexpr int64_t kKeysChunksKeepAlive = 5000;
inline constexpr int64_t kKeysChunks = 5001;
inline constexpr int64_t kChunkKeys = 5002;
inline constexpr int64_t kDocuments = 5003;
inline constexpr int64_t kLoggerEvent = 5010;
inline constexpr int64_t kDataPing = 5998;
inline constexpr int64_t kRestart = 5999;

// Both directions.
inline constexpr int64_t kFail = 9999;

}  // namespace vivodareze::tasks::shard
