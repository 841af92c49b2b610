// Decoding one JSON string straight into the caller's buffer.
//
// A large string (a piece of a message's body carried inside another
// message, up to tens of MiB, far past the caches) is decoded once, to where
// it is wanted, instead of into a parser's buffer and then copied out; each
// block of it is copied while it is looked at. The data path's reader
// decodes the members it reads with it too.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/runtime/error.h"

namespace vivodareze::jsonscan {

// No bound known on a string's decoded length but its escaped length.
inline constexpr std::size_t kNoTextBound = static_cast<std::size_t>(-1);

// Appends the text of `quoted`, a JSON string as written (its quotes
// included), to out. Escapes are checked and decoded (a \u escape of a
// surrogate must be one half of a pair); a control character, a quote or a
// backslash left unescaped fails. The other bytes are copied as they stand:
// checking that they are UTF-8 is left to the reader that found the string.
// On failure out keeps what it held before.
//
// `text_bound` is what the caller knows of the decoded length (SkipString's):
// when out's room past its text holds that much, the text is decoded there
// and out is not reallocated, every store checked against the room's end;
// else out grows to hold it. A bound that is too small costs a second
// decoding into room for the escaped length, never a write past the room.
// Without a bound, out grows only when its room is shorter than the escaped
// length (so a caller that reserved that much keeps the texts it holds where
// they are).
Result<void> AppendUnescaped(std::string_view quoted, std::string& out, std::size_t text_bound = kNoTextBound);

// The ways AppendUnescaped can do its work; every way writes the same text
// and words the same faults. The best one the build and the processor have
// is chosen once; tests run each one they have.
enum class UnescapeWay {
  // A byte at a time between escapes.
  kPlain,
  // Sixteen bytes at a time between escapes, stored as they are looked at.
  kSSE2,
  // kSSE2, and a 64-byte block whose escapes are all of a quote, a
  // backslash or a slash (those a JSON text inside a string is full of)
  // decoded at once: the backslashes squeezed out, the block stored whole
  // (AVX-512 VBMI2).
  kSqueeze,
};

// Whether this build and processor can take the way.
bool HasUnescapeWay(UnescapeWay way);

// AppendUnescaped done the given way, which must be one that HasUnescapeWay
// says is had.
Result<void> AppendUnescapedWay(UnescapeWay way, std::string_view quoted, std::string& out,
                                std::size_t text_bound = kNoTextBound);

}  // namespace vivodareze::jsonscan
