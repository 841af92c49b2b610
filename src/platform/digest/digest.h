// Digests as text: bytes in lower-case hexadecimal, and the SHA-1 and SHA-256
// of a text in that form (cache keys, message hashes, checksums).
#pragma once

#include <string>
#include <string_view>

namespace vivodareze::digest {

// Two lower-case hexadecimal digits per byte, in order.
std::string Hex(std::string_view bytes);

// The SHA-1 of text, 40 hexadecimal digits.
std::string Sha1Hex(std::string_view text);

// The SHA-256 of text, 64 hexadecimal digits.
std::string Sha256Hex(std::string_view text);

}  // namespace vivodareze::digest
