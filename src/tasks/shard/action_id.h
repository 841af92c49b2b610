// Handshake and action IDs of the shard protocol.
#pragma once

#include <string>

namespace vivodareze::tasks::shard {

// 8 characters, each drawn uniformly from A-Z, a-z and 0-9.
std::string NewActionID();

}  // namespace vivodareze::tasks::shard
