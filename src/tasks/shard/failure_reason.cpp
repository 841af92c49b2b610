#include "tasks/shard/failure_reason.h"

namespace vivodareze::tasks::shard {
namespace {

// Replaces the user information of every "scheme://user:password@host" with
// "***".
std::string MaskURLUserInfo(std::string text) {
  size_t from = 0;
  while (true) {
    size_t scheme = text.find("://", from);
    if (scheme == std::string::npos) return text;
    size_t start = scheme + 3;
    size_t end = text.find_first_of("/?#\" \t\r\n", start);
    if (end == std::string::npos) end = text.size();
    size_t at = text.rfind('@', end);
    if (at != std::string::npos && at >= start) {
      text.replace(start, at - start, "***");
      end = start + 3 + (end - at);
    }
    from = end;
  }
}

}  // namespace

std::string FailureReason(std::string_view prefix, const Error& err) {
  std::string text = MaskURLUserInfo(err.Text());
  if (prefix.empty()) return text;
  return std::string(prefix) + ": " + text;
}

}  // namespace vivodareze::tasks::shard
