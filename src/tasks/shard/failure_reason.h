// The reason a receive-shard machine reports when it fails: the error's
// readable text (never a dump of its fields, which for a failed request
// would hold the request itself), with the user and password of any URL in
// it masked.
#pragma once

#include <string>
#include <string_view>

#include "platform/runtime/error.h"

namespace vivodareze::tasks::shard {

// "<prefix>: <error text>", or the error text alone for an empty prefix.
std::string FailureReason(std::string_view prefix, const Error& err);

}  // namespace vivodareze::tasks::shard
