#include "platform/json/peer_text.h"

#include <fmt/format.h>

namespace vivodareze::json {

std::string PeerText(std::string_view text) {
  if (text.size() <= kPeerTextBytes) return std::string(text);
  const std::string marker = fmt::format("... (cut from {} bytes)", text.size());
  std::size_t keep = kPeerTextBytes - marker.size();
  // Not inside a character: back to the first byte of the one cut.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  std::string out(text.substr(0, keep));
  out += marker;
  return out;
}

std::string PeerText(std::string&& text) {
  if (text.size() <= kPeerTextBytes) return std::move(text);
  return PeerText(std::string_view(text));
}

}  // namespace vivodareze::json
