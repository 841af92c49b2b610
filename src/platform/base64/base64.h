// Base64 of RFC 4648: the standard alphabet with padding, and the URL alphabet
// without padding (JSON Web Tokens).
#pragma once

#include <string>
#include <string_view>

#include "platform/runtime/error.h"

namespace vivodareze::base64 {

// Standard alphabet, padded with "=".
std::string Encode(std::string_view data);
// Standard alphabet; the closing "=" are required. Line breaks ("\r", "\n")
// anywhere are skipped, as in PEM bodies. Fails with
// "illegal base64 data at input byte N".
Result<std::string> Decode(std::string_view text);

// URL alphabet ("-", "_"), no padding.
std::string EncodeRawURL(std::string_view data);
// URL alphabet without padding; fails with "illegal base64 data at input byte N".
Result<std::string> DecodeRawURL(std::string_view text);

}  // namespace vivodareze::base64
