// The bytes of one queue message.
//
// A message is made once by its publisher and then only read: the queue holds
// it, fetches hand it out and the trace log writes it, all through the same
// shared buffer, so a message is never copied on its way through a process.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace vivodareze::services::mqueue {

using Bytes = std::shared_ptr<const std::string>;

// Takes over the text without copying it.
inline Bytes MakeBytes(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

inline std::string_view View(const Bytes& b) { return b ? std::string_view(*b) : std::string_view(); }
inline size_t Size(const Bytes& b) { return b ? b->size() : 0; }

}  // namespace vivodareze::services::mqueue
