// The key a document value carries, for batch writes that are given no keys
// of their own.
#pragma once

#include <string>

#include "platform/runtime/error.h"
#include "quorvex/body.h"

namespace vivodareze::quorvex {

// The "_key" of a map or of a record given as a body. An absent document,
// a map or record without a text "_key", and any other kind of value are
// invalid-argument errors.
Result<std::string> GetKeyFromDocument(const Body& document);

}  // namespace vivodareze::quorvex
