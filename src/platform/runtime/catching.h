// A call whose exceptions end as errors, for the top of a worker thread or
// job: no exception may leave one.
#pragma once

#include <functional>
#include <string_view>

#include "platform/runtime/error.h"

namespace vivodareze {

// Calls fn and answers its result. An exception it throws becomes the error
// "<what> ended by an exception: <its text>" (without the text when it is not
// a std::exception).
Result<void> Catching(std::string_view what, const std::function<Result<void>()>& fn) noexcept;

}  // namespace vivodareze
