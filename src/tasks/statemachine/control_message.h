// A control message: from a receiving task back to its sender; never split.
#pragma once

#include <memory>
#include <string>

#include "platform/runtime/clock.h"
#include "tasks/statemachine/header.h"
#include "tasks/statemachine/messenger.h"

namespace vivodareze::tasks::statemachine {

class ControlMessage : public Messenger {
 public:
  HeaderMessage Header;
  std::shared_ptr<const DataBuilder> Data;  // "data", written when present

  // The whole message, whatever the size asked.
  Result<std::string> ChunkCreator(uint64_t chunk_size) override;
  bool ChunkSent() override { return false; }
  void SetCounter(int64_t counter) override { Header.SetCounter(counter); }

  // Reads a received message's raw bytes straight into body.
  static Result<void> ChunkCollector(std::string_view raw, DataBuilder& body);
};

// Null when body is null. The command is the body's code; now defaults to
// the real clock.
std::unique_ptr<ControlMessage> NewControlMessage(std::string task_id, std::string action_id, int64_t state,
                                                  std::shared_ptr<const DataBuilder> body,
                                                  Time now = RealClock().Now());

}  // namespace vivodareze::tasks::statemachine
