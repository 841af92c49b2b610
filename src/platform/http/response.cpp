#include "platform/http/response.h"
#include "platform/strings/fold.h"

#include <algorithm>
#include <ctime>

namespace vivodareze::http {
namespace {

bool Splits(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

}  // namespace

std::string_view HTTPDate() {
  thread_local std::time_t cached_second = 0;
  thread_local char text[64] = {};
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_second = now;
  }
  return text;
}

ResponseHead FormatResponseHead(const ResponseWriter& w, size_t body_size, unsigned version, bool keep_alive,
                                bool head_request) {
  ResponseHead head;
  int status = w.status();
  bool bodiless_status = (status >= 100 && status < 200) || status == 204 || status == 304;
  head.send_body = !head_request && !bodiless_status;
  head.keep_alive = keep_alive;
  std::string& out = head.text;
  out.reserve(160 + w.headers().all().size() * 40);
  out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  out.append(std::to_string(status));
  out.push_back(' ');
  out.append(StatusText(status));
  out.append("\r\n");
  bool has_type = false;
  for (const auto& [name, value] : w.headers().all()) {
    if (strings::EqualFold(name, "Content-Length") || strings::EqualFold(name, "Transfer-Encoding")) continue;
    if (strings::EqualFold(name, "Connection")) {
      if (strings::EqualFold(value, "close")) head.keep_alive = false;
      continue;
    }
    if (name.empty() || Splits(name) || Splits(value)) continue;
    if (strings::EqualFold(name, "Content-Type")) has_type = true;
    AppendField(out, name, value);
  }
  if (body_size > 0 && !has_type) AppendField(out, "Content-Type", "text/plain; charset=utf-8");
  AppendField(out, "Date", HTTPDate());
  if (!bodiless_status) AppendField(out, "Content-Length", std::to_string(body_size));
  if (!head.keep_alive) {
    AppendField(out, "Connection", "close");
  } else if (version == 10) {
    AppendField(out, "Connection", "keep-alive");
  }
  out.append("\r\n");
  return head;
}

std::string FormatRefusal(int status) {
  std::string body = std::to_string(status) + " " + std::string(StatusText(status));
  std::string out = "HTTP/1.1 " + body + "\r\n";
  AppendField(out, "Content-Type", "text/plain; charset=utf-8");
  AppendField(out, "Date", HTTPDate());
  AppendField(out, "Content-Length", std::to_string(body.size()));
  AppendField(out, "Connection", "close");
  out.append("\r\n");
  out.append(body);
  return out;
}

}  // namespace vivodareze::http
