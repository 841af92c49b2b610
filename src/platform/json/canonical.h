// The canonical JSON form of a value, the one a checksum or hash is taken of:
// compact, object members sorted by name (bytes) at every level with the last
// of repeated names counting, texts escaped as the writer escapes them, and
// every number in its shortest form ("1", "1.0" and "1e0" all write "1").
// Two values that differ only in member order, spacing or number spelling
// have the same canonical form.
#pragma once

#include <string>

#include "platform/json/value.h"
#include "platform/runtime/error.h"

namespace vivodareze::json {

// Appends the canonical form of v to out. Fails for a number too large for a
// double (it has no shortest form).
Result<void> AppendCanonical(const Value& v, std::string& out);

Result<std::string> CanonicalJSON(const Value& value);

}  // namespace vivodareze::json
