// A data message: from a sending task to its receiver. A message whose JSON
// is longer than the chunk size the publisher asks for is sent as ordered
// chunks, each repeating the header and carrying one piece of the body's JSON
// text in "dataChunk"; the receiver joins the pieces and reads the body once.
// The same type serves the receiver as the accumulator of one split message.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/runtime/clock.h"
#include "tasks/statemachine/header.h"
#include "tasks/statemachine/messenger.h"

namespace vivodareze::tasks::statemachine {

class DataMessage : public Messenger {
 public:
  HeaderMessage Header;
  std::shared_ptr<const DataBuilder> Data;  // "data"; dropped once the message is split

  Result<std::string> ChunkCreator(uint64_t chunk_size) override;
  bool ChunkSent() override;
  void SetCounter(int64_t counter) override { Header.SetCounter(counter); }

  struct Collected {
    bool complete = false;
    // Length of the JSON the body was read from: the whole raw message for a
    // message sent whole, the joined body text for a split one.
    int64_t size = 0;
  };
  // Feeds one received data message into this accumulator; complete once the
  // body has been read into body.
  Result<Collected> ChunkCollector(const HeaderMessage& received, DataBuilder& body);

  // The size a chunk of `size` bytes from the current offset takes so that it
  // ends on a whole UTF-8 character.
  uint64_t AdjustChunkSize(uint64_t size) const;
  std::string_view BodyText() const { return std::string_view(allJson).substr(std::min(bodyAt, allJson.size())); }

  // State of a split (sender) or of a collection (receiver).
  // The whole message as first written (without its closing brace), kept
  // once it was found too large; its body's JSON starts at bodyAt.
  std::string allJson;
  size_t bodyAt = 0;
  uint64_t offset = 0;   // bytes of the body already sent
  uint64_t chunkSize = 0;  // length of the chunk last made

 private:
  bool split_sent_ = false;  // every chunk of a split message is out
};

// Null when body is null. The type is the body's code; now defaults to the
// real clock.
std::unique_ptr<DataMessage> NewDataMessage(std::string task_id, std::string receiver_id, std::string action_id,
                                            int64_t state, std::shared_ptr<const DataBuilder> body,
                                            Time now = RealClock().Now());

}  // namespace vivodareze::tasks::statemachine
