// The part of a split body that a chunk carries in "dataChunk": one JSON
// string of up to tens of MiB, far past the caches. The receiver looks at it
// twice, once to find where it ends while the header is read and once to
// decode it to where the body is joined; each look is one pass over it, the
// checks (and the copy) done on each block while it is in the cache, instead
// of a pass for each check.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/runtime/error.h"

namespace vivodareze::tasks::statemachine {

// No bound known on a chunk's decoded length but its escaped length.
inline constexpr std::size_t kNoTextBound = static_cast<std::size_t>(-1);

// Where a chunk's JSON string ends, and how long its text can be.
struct [[nodiscard]] SkippedChunk {
  // The byte past the closing quote; null when the string is refused.
  const char* next = nullptr;
  // The string's bytes between its quotes less one for each escape: no
  // longer than its decoded text can be (an escape of two bytes decodes to
  // one, a \u escape of six to at most three), so the body joined from
  // chunks is sized from it, not from the escaped length, which a text full
  // of quotes makes a fifth longer.
  std::size_t text_bound = 0;
};

// The JSON string whose opening quote is at `open` (the text ends before
// `end`). Refused when the string is not closed, holds a control character
// (escaped or not), or its text is not UTF-8: what the data path's reader
// refuses in a string it passes on, and words when it reads the text
// itself. What an escape means is not looked at. Each 64-byte block is taken
// whole (which bytes escapes take, from its masks), with 32-byte vectors
// where the processor has them.
SkippedChunk SkipChunkString(const char* open, const char* end);
// The same with 16-byte vectors, whatever the processor has.
SkippedChunk SkipChunkStringSSE2(const char* open, const char* end);

// jsonscan::AppendUnescaped with the same result, errors and guarantee (on
// failure out keeps what it held before), each block of the string copied
// while it is looked at. Where the processor can squeeze bytes out of a
// vector (AVX-512 VBMI2), a block whose escapes are all of a quote, a
// backslash or a slash (a JSON text's) is decoded at once.
//
// `text_bound` is what the caller knows of the decoded length (SkippedChunk's):
// when out's room past its text holds that much, the text is decoded there
// and out is not reallocated, every store checked against the room's end;
// else out grows to hold it. A bound that is too small costs a second
// decoding into room for the escaped length, never a write past the room.
Result<void> AppendChunkText(std::string_view quoted, std::string& out, std::size_t text_bound = kNoTextBound);
// The same, escape by escape, whatever the processor has.
Result<void> AppendChunkTextStepwise(std::string_view quoted, std::string& out,
                                     std::size_t text_bound = kNoTextBound);

}  // namespace vivodareze::tasks::statemachine
