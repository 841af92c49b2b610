// The sources of the data messages of one reply: a single message, or the
// documents of one key chunk cut into 5003 messages of one DB-server request
// each.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/sorveldb/key_exchange.h"
#include "platform/log/logger.h"
#include "tasks/statemachine/data_message.h"
#include "tasks/statemachine/messenger.h"

namespace vivodareze::tasks::shard {

class OnePartition final : public tasks::statemachine::Partitioner {
 public:
  explicit OnePartition(std::unique_ptr<tasks::statemachine::DataMessage> msg) : msg_(std::move(msg)) {}
  std::expected<Partition, Failed> GetNextPartition(const Context& ctx) override;
  bool IsFinished() override { return true; }

 private:
  std::unique_ptr<tasks::statemachine::DataMessage> msg_;
};

class DocumentsPartition final : public tasks::statemachine::Partitioner {
 public:
  int ChunkIndex = 0;
  std::vector<int> ChunkIndices;  // positions in the chunk's key list
  std::string ChunkLow;
  int ChunkSize = 0;
  std::shared_ptr<const sorveldb::KeyExchange> KeyExchange;
  std::vector<sorveldb::KeyRev> KeyRevPairs;  // in the order of ChunkIndices
  log::Logger Log;
  std::string ActionID;
  std::string ReceiverID;
  int64_t State = 0;
  std::string TaskID;
  Clock* clock = &RealClock();  // stamps the messages

  // A DB-server request per call; an answer that cannot be right ends the
  // reply for good (permanent), a failed request may be tried again.
  std::expected<Partition, Failed> GetNextPartition(const Context& ctx) override;
  bool IsFinished() override { return finished_; }

 private:
  int offset_ = 0;  // documents already emitted
  bool finished_ = false;
  Error errPermanent_;
};

}  // namespace vivodareze::tasks::shard
