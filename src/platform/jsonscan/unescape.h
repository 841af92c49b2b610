// Decoding one JSON string straight into the caller's buffer.
//
// A large string (a piece of a message's body carried inside another
// message) is decoded once, to where it is wanted, instead of into a
// parser's buffer and then copied out.
#pragma once

#include <string>
#include <string_view>

#include "platform/runtime/error.h"

namespace vivodareze::jsonscan {

// Appends the text of `quoted`, a JSON string as written (its quotes
// included), to out. Escapes are checked and decoded (a \u escape of a
// surrogate must be one half of a pair); a control character, a quote or a
// backslash left unescaped fails. The other bytes are copied as they stand:
// checking that they are UTF-8 is left to the reader that found the string.
// On failure out keeps what it held before.
Result<void> AppendUnescaped(std::string_view quoted, std::string& out);

}  // namespace vivodareze::jsonscan
