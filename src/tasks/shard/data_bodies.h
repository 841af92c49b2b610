// The bodies of the data messages a sender sends its receiver. Members with
// their omission rules:
//   5001 {"keys-chunks" (left out when empty), "key-count" (0), "chunkSize" (0),
//         "avoidFailureHandshake" (always)}
//   5002 {"keyRevs" (empty), "chunkSize" (0)}
//   5003 {"documents" (empty), "keyRevs" (empty), "chunkSize" (0)}
//   5010 {"events" (empty), "database-readonly" (false), "fetched-at" (zero)}
// Documents and event data travel as the JSON text the DB server sent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/sorveldb/replication_types.h"
#include "services/cluster/logger_events.h"
#include "platform/record/fields.h"
#include "platform/runtime/clock.h"
#include "tasks/shard/codes.h"
#include "tasks/shard/control_bodies.h"

namespace vivodareze::tasks::shard {

using KeyRevList = std::vector<std::vector<std::string>>;
using LoggerEvent = ::vivodareze::sorveldb::LoggerEvent;

class IncrementalSyncResponseMessage : public TableBody<IncrementalSyncResponseMessage, kKeysChunks> {
 public:
  std::vector<KeysChunk> KeysChunks;
  int64_t KeyCount = 0;
  int64_t ChunkSize = 0;
  bool AvoidFailureHandshake = false;

  static constexpr auto Fields() {
    using R = IncrementalSyncResponseMessage;
    return record::Table(record::MakeField("keys-chunks", &R::KeysChunks, record::kOmitEmpty),
                         record::MakeField("key-count", &R::KeyCount, record::kOmitEmpty),
                         record::MakeField("chunkSize", &R::ChunkSize, record::kOmitEmpty),
                         record::MakeField("avoidFailureHandshake", &R::AvoidFailureHandshake));
  }
};

class ChunkKeysResponseMessage : public TableBody<ChunkKeysResponseMessage, kChunkKeys> {
 public:
  KeyRevList KeyRevPairs;
  int64_t ChunkSize = 0;

  static constexpr auto Fields() {
    using R = ChunkKeysResponseMessage;
    return record::Table(record::MakeField("keyRevs", &R::KeyRevPairs, record::kOmitEmpty),
                         record::MakeField("chunkSize", &R::ChunkSize, record::kOmitEmpty));
  }
};

// The documents of an initial synchronization: the largest messages by far.
// Written straight into the message text, which is sized for them up front;
// read with the data path's reader, each document kept as a view into the
// text read (the received message, held by the list), not copied; the keys
// and revisions in one vector of texts, not a list each.
class DocumentsResponseMessage : public TableBody<DocumentsResponseMessage, kDocuments> {
 public:
  // Keeps the documents in a copy of the text (one, for all of them).
  Result<void> ReadJSON(std::string_view json) override;
  Result<void> ReadSharedJSON(std::string_view json, const std::shared_ptr<const void>& owner) override;
  size_t SizeHint() const override;

  record::RawJSONList Documents;
  record::TextLists KeyRevPairs;
  int64_t ChunkSize = 0;

  static constexpr auto Fields() {
    using R = DocumentsResponseMessage;
    return record::Table(record::MakeField("documents", &R::Documents, record::kOmitEmpty),
                         record::MakeField("keyRevs", &R::KeyRevPairs, record::kOmitEmpty),
                         record::MakeField("chunkSize", &R::ChunkSize, record::kOmitEmpty));
  }
};

// One batch of a shard's write-ahead-log events. The events are the logger
// monitor's batch as it stands (a view of the fetch, not copied to be sent);
// a received message owns its own.
class WriteAheadLogEvent : public tasks::statemachine::DataBuilder {
 public:
  int64_t GetType() const override { return kLoggerEvent; }
  // Each event as LoggerEvent's table writes it ({"tick", "type", "db",
  // "cuid", "tid", "data"}, members left out when empty).
  Result<void> AppendJSON(std::string& out) const override;
  Result<void> ReadJSON(std::string_view json) override;
  size_t SizeHint() const override;

  services::cluster::LoggerEvents Events;
  bool DatabaseReadOnly = false;
  // When the batch's fetch read the source's log to its end: when that
  // fetch began, on the source's clock (RFC 3339). Zero otherwise, and from
  // senders that do not tell.
  Time Fetched{};
};

}  // namespace vivodareze::tasks::shard
