// Error building for the agency client library.
#pragma once

#include <utility>

#include <fmt/core.h>

#include "platform/runtime/error.h"

namespace vivodareze::agencykit::errors {

using ::vivodareze::New;
using ::vivodareze::WithMessage;
using ::vivodareze::WithMessagef;
using ::vivodareze::WithStack;

// New of the formatted text.
template <class... Args>
Error Newf(fmt::format_string<Args...> format, Args&&... args) {
  return New(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace vivodareze::agencykit::errors
