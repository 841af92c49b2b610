// Texts from a peer as errors repeat them.
//
// A server's error message, an unexpected answer or a value that does not
// read is copied into an error, and from there into log lines and status
// records; a broken or hostile peer must not make those as large as its
// answer. Every such text is cut to one limit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vivodareze::json {

// The most bytes of a peer's text that an error repeats.
inline constexpr std::size_t kPeerTextBytes = 4096;

// The text as an error repeats it: a longer one is cut to kPeerTextBytes,
// the marker "... (cut from N bytes)" included, at a character boundary; a
// text that fits (a cut one among them) stays as it is.
std::string PeerText(std::string_view text);
// The same, keeping the text's storage when it fits.
std::string PeerText(std::string&& text);

}  // namespace vivodareze::json
