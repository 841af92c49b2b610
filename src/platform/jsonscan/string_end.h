// Where a long JSON string ends, found in one pass over it: a piece of a
// message's body carried inside another message (up to tens of MiB) is
// looked at once while the message's members are read, each check made on a
// block while it is in the cache, instead of a pass for each check.
#pragma once

#include <cstddef>
#include <optional>

#include "platform/jsonscan/blocks.h"

namespace vivodareze::jsonscan {

// Where a JSON string ends, and how long its text can be.
struct [[nodiscard]] SkippedString {
  // The byte past the closing quote; null when the string is refused.
  const char* next = nullptr;
  // The string's bytes between its quotes less one for each escape: no
  // longer than its decoded text can be (an escape of two bytes decodes to
  // one, a \u escape of six to at most three), so a body joined from pieces
  // is sized from it (AppendUnescaped's text_bound), not from the escaped
  // length, which a text full of quotes makes a fifth longer.
  std::size_t text_bound = 0;
};

// The JSON string whose opening quote is at `open` (the text ends before
// `end`). Refused when the string is not closed, holds a control character
// (escaped or not), or its text is not UTF-8: what the data path's reader
// refuses in a string it passes on, and words when it reads the text
// itself. What an escape means is not looked at. Each 64-byte block is taken
// whole (which bytes escapes take, from its masks), with the widest vectors
// FrameBlocks uses.
SkippedString SkipString(const char* open, const char* end);

// The same with the vectors of the given way; nullopt where the build or
// the processor lacks it (kAVX512 is no way of this one).
std::optional<SkippedString> SkipStringWith(FrameBlocksWay way, const char* open, const char* end);

}  // namespace vivodareze::jsonscan
