/*
 * Splits a version text into its semantic version parts and joins them again with the build added
 * to the metadata. Parse works on views into the caller's text, which must stay alive until
 * ProgramVersionOf has copied the parts into its result. A text that Parse rejects is replaced as
 * a whole, never repaired.
 */
#include "pkg/cmd/program_version.h"

#include <cctype>
#include <optional>

namespace vivodareze::cmd {

namespace {

struct SemVer {
  std::string_view major, minor, patch, pre, meta;
};

bool IsNumber(std::string_view s) {
  // A lone "0" passes, while "01" fails.
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty.
bool IsIdentifierList(std::string_view s) {
  if (s.empty()) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // A trailing dot ends here: for "a." start becomes 2, the text's size, and substr gives an
    // empty part.
    if (part.empty()) return false;
    for (char c : part) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::optional<SemVer> Parse(std::string_view v) {
  if (v.starts_with('v')) v.remove_prefix(1);
  SemVer out;
  // Metadata is cut off first because it may hold dashes: in "1.7.3+a-b" the dash must not start a
  // pre-release.
  if (size_t plus = v.find('+'); plus != std::string_view::npos) {
    out.meta = v.substr(plus + 1);
    if (!IsIdentifierList(out.meta)) return std::nullopt;
    v = v.substr(0, plus);
  }
  if (size_t dash = v.find('-'); dash != std::string_view::npos) {
    out.pre = v.substr(dash + 1);
    if (!IsIdentifierList(out.pre)) return std::nullopt;
    v = v.substr(0, dash);
  }
  size_t d1 = v.find('.');
  size_t d2 = d1 == std::string_view::npos ? d1 : v.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  out.major = v.substr(0, d1);
  out.minor = v.substr(d1 + 1, d2 - d1 - 1);
  out.patch = v.substr(d2 + 1);
  if (!IsNumber(out.major) || !IsNumber(out.minor) || !IsNumber(out.patch)) return std::nullopt;
  return out;
}

}  // namespace

std::string ProgramVersionOf(std::string_view sync_version, std::string_view build) {
  std::optional<SemVer> v = Parse(sync_version);
  if (!v) v = SemVer{"0", "0", "0", "dev", ""};
  std::string meta = v->meta.empty() ? std::string(build) : std::string(v->meta) + "-" + std::string(build);
  std::string out = std::string(v->major) + "." + std::string(v->minor) + "." + std::string(v->patch);
  if (!v->pre.empty()) out += "-" + std::string(v->pre);
  if (!meta.empty()) out += "+" + meta;
  return out;
}

}  // namespace vivodareze::cmd
