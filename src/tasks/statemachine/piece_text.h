// The piece of a split body that a chunk carries in "dataChunk": one JSON
// string of up to tens of MiB, far past the caches. The receiver looks at it
// twice, once to find where it ends while the header is read and once to
// decode it to where the body is joined; each look is one pass over it, the
// checks (and the copy) done on each block while it is in the cache, instead
// of a pass for each check.
#pragma once

#include <string>
#include <string_view>

#include "platform/runtime/error.h"

namespace vivodareze::tasks::statemachine {

// The byte past the closing quote of the JSON string whose opening quote is
// at `open` (the text ends before `end`). Null when the string is not
// closed, holds a control character (escaped or not), or its text is not
// UTF-8: what the data path's reader refuses in a string it passes on, and
// words when it reads the text itself. What an escape means is not looked at.
// Each 64-byte block is taken whole (which bytes escapes take, from its
// masks), with 32-byte vectors where the processor has them.
const char* SkipPieceString(const char* open, const char* end);
// The same with 16-byte vectors, whatever the processor has.
const char* SkipPieceStringSSE2(const char* open, const char* end);

// jsonscan::AppendUnescaped with the same result, errors and guarantee (on
// failure out keeps what it held before), each block of the string copied
// while it is looked at. Where the processor can squeeze bytes out of a
// vector (AVX-512 VBMI2), a block whose escapes are all of a quote, a
// backslash or a slash (a JSON text's) is decoded at once.
Result<void> AppendPieceText(std::string_view quoted, std::string& out);
// The same, escape by escape, whatever the processor has.
Result<void> AppendPieceTextStepwise(std::string_view quoted, std::string& out);

}  // namespace vivodareze::tasks::statemachine
