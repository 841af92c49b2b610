// Reading one element of a key chunk's answer: a JSON array of strings
// (a document's key and revision).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/error.h"

namespace vivodareze::sorveldb {

// Reads `raw`, one JSON array of strings, into its strings. A sync reads
// one such pair per document, so the plain form (strings of UTF-8 without
// escapes) is read where it lies, without a tree of values; any other text
// goes to the general reader, which decodes escapes and gives every error.
// The accepted texts, the strings and the errors are the general reader's.
Result<std::vector<std::string>> ReadKeyPair(std::string_view raw);

}  // namespace vivodareze::sorveldb
