// What a publisher sends, and where the parts of a long reply come from.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/runtime/context.h"
#include "platform/runtime/error.h"

namespace vivodareze::tasks::statemachine {

class DataMessage;

// A message as the publisher sees it: repeatedly SetCounter, ChunkCreator,
// publish the bytes, ChunkSent, until ChunkSent answers false.
class Messenger {
 public:
  virtual ~Messenger() = default;
  // The next queue message to send, its body cut to at most about chunk_size
  // bytes. Asked again with a smaller size after a refusal, it cuts the same
  // chunk again.
  virtual Result<std::string> ChunkCreator(uint64_t chunk_size) = 0;
  // The last queue message was accepted; true when another chunk follows.
  virtual bool ChunkSent() = 0;
  virtual void SetCounter(int64_t counter) = 0;
};

// The source of the data messages of one reply that may span several messages.
class Partitioner {
 public:
  virtual ~Partitioner() = default;
  struct Partition {
    std::unique_ptr<DataMessage> message;
  };
  // The next message; on failure, permanent says whether retrying is useless.
  struct Failed {
    Error err;
    bool permanent = false;
  };
  virtual std::expected<Partition, Failed> GetNextPartition(const Context& ctx) = 0;
  virtual bool IsFinished() = 0;
};

}  // namespace vivodareze::tasks::statemachine
