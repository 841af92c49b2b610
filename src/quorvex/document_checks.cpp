/*
 * Checks the arguments of list calls and finds the target an option carries. A check that passes
 * answers an empty Error, and the first one that fails decides the message.
 */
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

Error CheckWriteList(const Body& documents, const std::vector<std::string>* keys, std::string_view what) {
  // Kind comes before count: a map of one entry with two keys gets the kind message.
  if (documents.kind() != Body::Kind::kList) return KindError(what, documents);
  if (keys == nullptr) return Error();
  if (keys->size() != documents.size()) {
    return NewInvalidArgumentError(fmt::format("expected {} keys, got {}", documents.size(), keys->size()));
  }
  return CheckKeys(*keys);
}

// The pointer form of any_cast gives null for an empty or differently typed option, and otherwise
// points into option itself, so it must not outlive it.
const Target* OptionTarget(const std::any& option) { return std::any_cast<Target>(&option); }

}  // namespace vivodareze::quorvex
