// Checking JSON text without building its values.
//
// One pass over the text gives the same verdict as Parse, and on a failure
// the same error (the same offset and words), but makes no values: no
// allocation, and no copy of a string's decoded text. Nesting is tracked in
// a fixed bit stack of kMaxDepth entries, not by recursion, so no input can
// exhaust the stack. Strings are not required to be UTF-8 (Parse replaces
// bytes that are not), and texts of 4 GiB or more are refused as Parse
// refuses them.
#pragma once

#include <string>
#include <string_view>

#include "platform/runtime/error.h"

namespace vivodareze::json {

// Whether the text is one valid JSON value (white space around it allowed);
// the error Parse would give when it is not.
Result<void> Check(std::string_view text);

// The same check, appending the text as AppendCompact writes it (white space
// between tokens removed, <, >, &, U+2028 and U+2029 escaped inside texts)
// in the same pass. On failure out is left as it was.
Result<void> CheckAndAppendCompact(std::string& out, std::string_view text);

}  // namespace vivodareze::json
