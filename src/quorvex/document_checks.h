// Checks and look-ups shared by the document calls of plain, vertex and edge
// collections.
#pragma once

#include <any>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/error.h"
#include "quorvex/body.h"
#include "quorvex/target.h"

namespace vivodareze::quorvex {

// "<what> data must be of kind Array, got <kind>": a list call given something
// that is not a list.
Error KindError(std::string_view what, const Body& value);

// "key is empty" for the first empty key of a list call.
Error CheckKeys(const std::vector<std::string>& keys);

// The arguments of an update or replace list: documents must be a list and
// keys, when given, one non-empty key per document. what names the list in
// the kind error.
Error CheckWriteList(const Body& documents, const std::vector<std::string>* keys, std::string_view what);

// The holder of old or new documents that the applied options carry, if any.
const Target* OptionTarget(const std::any& option);

}  // namespace vivodareze::quorvex
