/*
 * Builds request paths and URLs, keeps query and headers, and picks the size limit for the answer.
 * The path is held without escaping for the wire; EncodePath is applied to a copy whenever URL or
 * WireURL writes it out. The raw query is derived from the sorted query list at each AddQuery.
 */
#include <algorithm>

#include "platform/url/escape.h"
#include "quorvex/v2/connection/connection.h"

namespace vivodareze::quorvex::v2::connection {

// Joins the parts and resolves the result as a whole, so the answer has no outer or double
// slashes: "a/", "./b" and "../c" give "a/c". A ".." with nothing left to remove is dropped.
std::string NewUrl(const std::vector<std::string>& parts) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) joined += '/';
    joined += parts[i];
  }
  // The segments are views into joined, which must stay unchanged until out is built.
  std::vector<std::string_view> segments;
  std::string_view rest(joined);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(seg);
  }
  std::string out;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i) out += '/';
    out += segments[i];
  }
  return out;
}

std::string EncodePath(std::string_view path) {
  std::string out = path.starts_with('/') ? "" : "/";
  out += url::EscapePath(path);
  return out;
}

void Request::AddQuery(const std::string& key, std::string value) {
  // The binary search relies on the list being sorted by key, and inserting at the found place
  // keeps it so. Adding b=1, a=2, b=3 leaves a with 2, then b with 1 and 3.
  auto it = std::lower_bound(query_.begin(), query_.end(), key,
                             [](const auto& entry, const std::string& k) { return entry.first < k; });
  if (it == query_.end() || it->first != key) it = query_.insert(it, {key, {}});
  it->second.push_back(std::move(value));
  url_.raw_query = url::EncodeQuery(query_);
}

std::optional<std::string> Request::GetHeader(const std::string& name) const {
  auto it = headers_.find(name);
  if (it == headers_.end()) return std::nullopt;
  return it->second;
}

// The flag is false both for a missing key and for one whose first value is empty.
std::pair<std::string, bool> Request::GetQuery(const std::string& key) const {
  for (const auto& [k, values] : query_) {
    if (k == key && !values.empty()) return {values.front(), !values.front().empty()};
  }
  return {"", false};
}

Result<void> Request::SetBody(std::optional<BodyValue> body) {
  // An absent body leaves an earlier one in place; it does not clear it.
  if (body) body_ = std::move(body);
  return Ok();
}

// Differs from URL only in dropping the fragment, which is not sent to a server.
std::string Request::WireURL() const {
  url::URL u = url_;
  u.path = EncodePath(url_.path);
  u.fragment.clear();
  return u.String();
}

int64_t Request::MaxAnswerBytes() const {
  if (max_answer_bytes_ > 0) return max_answer_bytes_;
  // The path below the database prefix: "/_db/<name>" is one segment, as
  // names reach the path escaped.
  std::string_view path = url_.path;
  while (path.starts_with('/')) path.remove_prefix(1);
  if (path.starts_with("_db/")) {
    // The search starts at 4, just past "_db/". "_db/a/_api/cursor/12" leaves "_api/cursor/12",
    // while "_db/a" leaves nothing and gets the control limit.
    size_t next = path.find('/', 4);
    path = next == std::string_view::npos ? std::string_view() : path.substr(next + 1);
  }
  for (std::string_view bulk : {"_api/document", "_api/cursor", "_api/replication"}) {
    // The prefix must end at a segment border, so "_api/cursor/12" counts as bulk and
    // "_api/cursors" does not.
    if (path.starts_with(bulk) && (path.size() == bulk.size() || path[bulk.size()] == '/')) return kBulkAnswerBytes;
  }
  return kControlAnswerBytes;
}

std::string Request::URL() const {
  url::URL u = url_;
  u.path = EncodePath(url_.path);
  return u.String();
}

std::string Response::Content() const {
  std::string ct = raw_.Get("content-type");
  // Cuts parameters off, since decoders are matched by exact type: "application/json;
  // charset=utf-8" becomes "application/json". Without a semicolon the whole text is kept.
  return ct.substr(0, ct.find(';'));
}

}  // namespace vivodareze::quorvex::v2::connection
