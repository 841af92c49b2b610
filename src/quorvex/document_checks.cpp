#include "quorvex/document_checks.h"

#include <fmt/format.h>

#include "quorvex/errors.h"

namespace vivodareze::quorvex {

Error KindError(std::string_view what, const Body& value) {
  return NewInvalidArgumentError(fmt::format("{} data must be of kind Array, got {}", what, value.KindName()));
}

Error CheckKeys(const std::vector<std::string>& keys) {
  for (const auto& k : keys) {
    if (k.empty()) return NewInvalidArgumentError("key is empty");
  }
  return Error();
}

const Target* OptionTarget(const std::any& option) { return std::any_cast<Target>(&option); }

}  // namespace vivodareze::quorvex
