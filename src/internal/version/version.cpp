/*
 * Supplies the version and build texts and derives a sync version from a version text.
 * ExtractSyncVersionFrom returns early for texts that need no parsing, then has BuildMetadata
 * check the whole text before the part after the plus is used. Text that fails the check comes
 * back unchanged, so callers see no error.
 */
#include "internal/version/version.h"

#include <cctype>
#include <optional>

#ifndef VZ_PROJECT_VERSION
#define VZ_PROJECT_VERSION ""
#endif

namespace vivodareze::internal::version {

// Written at build time (project_build.cmake): the build's name, its commit
// or "unknown", never empty.
extern const char kProjectBuild[];

const std::string& ProjectVersion() {
  // Built on the first call, so initializers of other static objects can call this too.
  static const std::string v = VZ_PROJECT_VERSION;
  return v;
}

const std::string& ProjectBuild() {
  static const std::string b = kProjectBuild;
  return b;
}

namespace {

bool IsNumber(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  // A lone "0" passes, but "04" does not.
  return s.size() == 1 || s[0] != '0';
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty.
bool IsIdentifierList(std::string_view s) {
  if (s.empty()) return false;
  size_t start = 0;
  // The bound includes the end so that a trailing dot yields one more, empty part: "a." reaches
  // start 2 with size 2 and is rejected. Without the dot, start ends at size + 1.
  while (start <= s.size()) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) dot = s.size();
    std::string_view part = s.substr(start, dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    start = dot + 1;
  }
  return true;
}

// The build metadata of a semantic version (an optional leading "v"
// accepted), or nothing when the text is not one.
std::optional<std::string_view> BuildMetadata(std::string_view v) {
  if (v.starts_with('v')) v.remove_prefix(1);
  std::string_view meta;
  // The metadata is cut off before the search for a dash, because it may contain dashes itself, as
  // in "1.0.0+a-b".
  if (size_t plus = v.find('+'); plus != std::string_view::npos) {
    meta = v.substr(plus + 1);
    if (!IsIdentifierList(meta)) return std::nullopt;
    v = v.substr(0, plus);
  }
  if (size_t dash = v.find('-'); dash != std::string_view::npos) {
    if (!IsIdentifierList(v.substr(dash + 1))) return std::nullopt;
    v = v.substr(0, dash);
  }
  size_t d1 = v.find('.');
  // A missing first dot is carried over as npos; npos + 1 would wrap to 0.
  size_t d2 = d1 == std::string_view::npos ? d1 : v.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  if (!IsNumber(v.substr(0, d1)) || !IsNumber(v.substr(d1 + 1, d2 - d1 - 1)) || !IsNumber(v.substr(d2 + 1))) {
    return std::nullopt;
  }
  return meta;
}

}  // namespace

std::string ExtractSyncVersionFrom(std::string_view version) {
  if (version.empty() || version == "dev") return std::string(version);
  if (version.find("+sync") == std::string_view::npos) return std::string(version);
  auto meta = BuildMetadata(version);
  if (!meta) return std::string(version);
  if (meta->starts_with("sync")) return std::string(meta->substr(4));
  return std::string(*meta);
}

std::string ExtractSyncVersion() { return ExtractSyncVersionFrom(ProjectVersion()); }

}  // namespace vivodareze::internal::version
