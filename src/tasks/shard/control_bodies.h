// The bodies of the control messages a receiver sends its sender, and the
// ping body both sides use. Members with their omission rules:
//   1001 {"chunkSize" (left out when 0), "avoidFailureHandshake" (always)}
//   1002, 1003 {"chunk" (left out when absent), "chunk-index" (left out when 0)}
//   1004 the same and "document-indices" (left out when empty)
//   2001, 5998 {"outOfSyncRestart" (left out when false)}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/sorveldb/replication_types.h"
#include "platform/record/fields.h"
#include "tasks/shard/codes.h"
#include "tasks/statemachine/body.h"

namespace vivodareze::tasks::shard {

using KeysChunk = ::vivodareze::sorveldb::KeysChunk;

// A body written and read through its field table.
template <class Self, int64_t kCode>
class TableBody : public tasks::statemachine::DataBuilder {
 public:
  int64_t GetType() const override { return kCode; }
  Result<void> AppendJSON(std::string& out) const override;
  Result<void> ReadJSON(std::string_view json) override;
};

class IncrementalSyncRequestMessage : public TableBody<IncrementalSyncRequestMessage, kStartIncrementalSync> {
 public:
  int64_t ChunkSize = 0;
  bool AvoidFailureHandshake = false;

  static constexpr auto Fields() {
    using R = IncrementalSyncRequestMessage;
    return record::Table(record::MakeField("chunkSize", &R::ChunkSize, record::kOmitEmpty),
                         record::MakeField("avoidFailureHandshake", &R::AvoidFailureHandshake));
  }
};

// The chunk a request is about: the sender's key chunk as listed in its 5001
// and its position in that list.
template <class Self, int64_t kCode>
class ChunkRequest : public TableBody<Self, kCode> {
 public:
  std::optional<KeysChunk> Chunk;
  int64_t ChunkIndex = 0;
};

class ChunkKeysRequestMessage : public ChunkRequest<ChunkKeysRequestMessage, kSendKeysOfChunk> {
 public:
  static constexpr auto Fields() {
    using R = ChunkKeysRequestMessage;
    return record::Table(record::MakeField("chunk", &R::Chunk, record::kOmitEmpty),
                         record::MakeField("chunk-index", &R::ChunkIndex, record::kOmitEmpty));
  }
};

class AllDocumentsRequestMessage : public ChunkRequest<AllDocumentsRequestMessage, kSendAllDocsOfChunk> {
 public:
  static constexpr auto Fields() {
    using R = AllDocumentsRequestMessage;
    return record::Table(record::MakeField("chunk", &R::Chunk, record::kOmitEmpty),
                         record::MakeField("chunk-index", &R::ChunkIndex, record::kOmitEmpty));
  }
};

class UpdateDocsRequestMessage : public ChunkRequest<UpdateDocsRequestMessage, kSendSomeDocsOfChunk> {
 public:
  std::vector<int64_t> DocumentIndices;

  static constexpr auto Fields() {
    using R = UpdateDocsRequestMessage;
    return record::Table(record::MakeField("chunk", &R::Chunk, record::kOmitEmpty),
                         record::MakeField("chunk-index", &R::ChunkIndex, record::kOmitEmpty),
                         record::MakeField("document-indices", &R::DocumentIndices, record::kOmitEmpty));
  }
};

// A ping: code 2001 on the control channel (made by the receiver), 5998 on
// the data channel (made by the sender, which never sets the flag).
class PingMessage : public tasks::statemachine::DataBuilder {
 public:
  explicit PingMessage(int64_t msg_type = kControlPing) : msgType_(msg_type), isControl_(msg_type == kControlPing) {}
  int64_t GetType() const override { return msgType_; }
  bool IsControl() const { return isControl_; }
  Result<void> AppendJSON(std::string& out) const override;
  Result<void> ReadJSON(std::string_view json) override;

  bool OutOfSyncRestart = false;

  static constexpr auto Fields() {
    return record::Table(record::MakeField("outOfSyncRestart", &PingMessage::OutOfSyncRestart, record::kOmitEmpty));
  }

 private:
  int64_t msgType_;
  bool isControl_;
};

}  // namespace vivodareze::tasks::shard
