/*
 * Checks and splits document identifiers, gathers single columns from lists of document metadata,
 * and answers membership questions on protocol sets. Identifiers are split while still escaped and
 * unescaped afterwards, so an escaped slash stays inside its part.
 */
#include "quorvex/ids.h"

#include <algorithm>

#include <fmt/format.h>

#include "quorvex/errors.h"

namespace vivodareze::quorvex {
namespace {

// The parts are views into s, which must outlive them. Empty parts are kept: "a//b" gives "a", ""
// and "b".
std::vector<std::string_view> SplitSlash(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
}

}  // namespace

Error DocumentID::Validate() const {
  if (value.empty()) return ApplyWithStack(New("DocumentID is empty"));
  auto parts = SplitSlash(value);
  // "a/b/c" stops here with three parts, while "/k" has two and is caught by the next check.
  if (parts.size() != 2) return ApplyWithStack(Errorf("Expected 'collection/key', got '{}'", value));
  if (parts[0].empty()) return ApplyWithStack(Errorf("Collection part of '{}' is empty", value));
  if (parts[1].empty()) return ApplyWithStack(Errorf("Key part of '{}' is empty", value));
  return Error();
}

Error DocumentID::ValidateOrEmpty() const {
  if (value.empty()) return Error();
  return Validate();
}

std::string DocumentID::Collection() const {
  std::string_view v = value;
  // Without a slash, find returns npos and substr takes the whole text.
  return PathUnescape(v.substr(0, v.find('/')));
}

std::string DocumentID::Key() const {
  auto parts = SplitSlash(value);
  if (parts.size() != 2) return "";
  return PathUnescape(parts[1]);
}

std::vector<std::string> DocumentMetaSlice::Keys() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (const auto& m : *this) out.push_back(m.Key);
  return out;
}

std::vector<std::string> DocumentMetaSlice::Revs() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (const auto& m : *this) out.push_back(m.Rev);
  return out;
}

std::vector<DocumentID> DocumentMetaSlice::IDs() const {
  std::vector<DocumentID> out;
  out.reserve(size());
  for (const auto& m : *this) out.push_back(m.ID);
  return out;
}

bool ProtocolSet::Contains(Protocol p) const { return std::find(begin(), end(), p) != end(); }

// An empty list gives false.
bool ProtocolSet::ContainsAny(std::initializer_list<Protocol> ps) const {
  for (Protocol p : ps) {
    if (Contains(p)) return true;
  }
  return false;
}

}  // namespace vivodareze::quorvex
