/*
 * Runs a function and turns a thrown exception into an error result.
 */
#include "platform/runtime/catching.h"

#include <exception>

namespace vivodareze {

Result<void> Catching(std::string_view what, const std::function<Result<void>()>& fn) noexcept {
  try {
    // An empty fn throws std::bad_function_call here and so ends as an error too.
    return fn();
  } catch (const std::exception& e) {
    return Failure(Errorf("{} ended by an exception: {}", what, e.what()));
  } catch (...) {
    return Failure(Errorf("{} ended by an exception", what));
  }
}

}  // namespace vivodareze
