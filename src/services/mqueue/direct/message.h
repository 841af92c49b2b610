// One held message of the local direct queue as a fetch answers it.
#pragma once

#include <cstdint>

#include "services/mqueue/bytes.h"

namespace vivodareze::services::mqueue::direct {

// The bytes are shared with the topic: a held message is never changed in
// place, only dropped.
struct DirectMQMessage {
  int64_t Offset = 0;
  mqueue::Bytes Message;
};

}  // namespace vivodareze::services::mqueue::direct
