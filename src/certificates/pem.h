// PEM blocks: the text armour around DER certificates and keys.
//
// The decoder follows the usual lenient reading: it looks for the next
// "-----BEGIN <type>-----" line anywhere in the text, skips blocks that are
// malformed, and hands back what follows the block so that callers can walk
// a text block by block.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vivodareze::certificates {

struct PEMBlock {
  std::string Type;                            // "CERTIFICATE", "EC PRIVATE KEY", ...
  std::map<std::string, std::string> Headers;  // "Proc-Type: 4,ENCRYPTED" and the like
  std::string Bytes;                           // the decoded DER content
};

// Finds the next well-formed block in `rest`. On success `rest` is advanced
// past the block; when no further block exists, nullopt is returned and
// `rest` is left unchanged.
std::optional<PEMBlock> DecodePEM(std::string_view& rest);

// The PEM text of a block: headers (Proc-Type first, then by name), a blank
// line after them, the content in lines of 64 base64 characters.
std::string EncodePEM(const PEMBlock& block);

// Whether a block type names a private key: "PRIVATE KEY" or "... PRIVATE KEY".
bool IsPrivateKeyBlockType(std::string_view type);

// Standard base64 (RFC 4648, with padding).
std::string Base64Encode(std::string_view data);
// Decodes standard base64; line breaks are ignored. nullopt for bad input.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace vivodareze::certificates
