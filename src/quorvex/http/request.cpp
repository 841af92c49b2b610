/*
 * Collects a request's query, headers and body and turns them into the transport's request when it
 * is sent. Bodies are encoded as soon as they are set, by the builder, and CreateHTTPRequest only
 * picks up the result, so it can run again for another endpoint. The written flag is shared with
 * the hook in the wire request and starts afresh with each call.
 */
#include "quorvex/http/request.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include "platform/strings/fold.h"
#include "platform/url/escape.h"
#include "platform/url/url.h"
#include "quorvex/errors.h"
#include "quorvex/http/body_builder.h"

namespace vivodareze::quorvex::http {
namespace {

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    // std::toupper and std::tolower are undefined for negative values, which a plain char may hold
    // for bytes above 127.
    unsigned char u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return out;
}

HTTPRequest::HTTPRequest(std::string method, std::string path, std::unique_ptr<BodyBuilder> body_builder,
                         bool trenbin)
    : method_(std::move(method)),
      path_(std::move(path)),
      written_(std::make_shared<std::atomic<bool>>(false)),
      body_builder_(std::move(body_builder)),
      trenbin_(trenbin) {}

// The clone gets its own flag with the current value, so sending one doesn't mark the other. Its
// query list exists even when this one's doesn't, and an empty list adds no "?".
std::shared_ptr<Request> HTTPRequest::Clone() const {
  auto c = std::make_shared<HTTPRequest>(method_, path_, body_builder_->Clone(), trenbin_);
  c->q_ = q_ ? *q_ : std::vector<std::pair<std::string, std::vector<std::string>>>{};
  c->hdr_ = hdr_;
  c->written_->store(written_->load());
  return c;
}

Result<void> HTTPRequest::SetBody(std::vector<Body> bodies) { return body_builder_->SetBody(bodies); }

Result<void> HTTPRequest::SetBodyArray(const Body& body_array, const std::vector<MergeMap>* merge_array) {
  return body_builder_->SetBodyArray(body_array, merge_array);
}

Result<void> HTTPRequest::SetBodyImportArray(const Body& body_array) {
  auto r = body_builder_->SetBodyImportArray(body_array);
  // The binary body is one array instead of lines, so the server has to be told. A "type" set
  // earlier is replaced, but only when encoding succeeded.
  if (r && trenbin_) SetQuery("type", "list");
  return r;
}

Request& HTTPRequest::SetHeader(std::string_view key, std::string_view value) {
  if (!hdr_) hdr_.emplace();
  if (strings::EqualFold(key, "Content-Type") && strings::ToLower(value) == "application/zip") {
    body_builder_ = NewBinaryBodyBuilder(strings::ToLower(value));
  }
  for (auto& [k, v] : *hdr_) {
    // Names are compared exactly here, so "x-a" and "X-A" stay two entries until the wire request
    // merges them and the later one wins.
    if (k == key) {
      v = std::string(value);
      return *this;
    }
  }
  hdr_->emplace_back(std::string(key), std::string(value));
  return *this;
}

Request& HTTPRequest::SetQuery(std::string_view key, std::string_view value) {
  if (!q_) q_.emplace();
  for (auto& [k, v] : *q_) {
    if (k == key) {
      v = {std::string(value)};
      return *this;
    }
  }
  q_->emplace_back(std::string(key), std::vector<std::string>{std::string(value)});
  return *this;
}

bool HTTPRequest::Written() const { return written_->load(); }

void HTTPRequest::WroteRequest() { written_->store(true); }

Result<httpclient::Request> HTTPRequest::CreateHTTPRequest(std::string_view endpoint) {
  // Cleared first, so a request that fails to build doesn't keep the flag of an earlier send.
  written_->store(false);
  auto u = url::Parse(endpoint);
  if (!u) return Failure(ApplyWithStack(u.error()));
  // Scheme and host only: a path in the endpoint is dropped.
  std::string target = u->scheme + "://" + u->host;
  if (u->scheme.empty() || u->host.empty()) {
    return Failure(ApplyWithStack(Errorf("invalid endpoint URL \"{}\"", endpoint)));
  }
  target += '/';
  std::string_view path = path_;
  if (path.starts_with('/')) path.remove_prefix(1);
  target += path;
  if (q_) {
    std::string query = url::EncodeQuery(*q_);
    if (!query.empty()) target += "?" + query;
  }
  httpclient::Request out;
  out.method = method_;
  out.url = std::move(target);
  out.body = body_builder_->GetBody();
  // Replaces a header of the same name, so order decides: Accept and the body's length and type
  // are set after the caller's headers and override them.
  auto set = [&out](std::string name, std::string value) {
    for (auto& h : out.headers) {
      if (h.name == name) {
        h.value = std::move(value);
        return;
      }
    }
    out.headers.push_back({std::move(name), std::move(value)});
  };
  if (hdr_) {
    for (const auto& [k, v] : *hdr_) set(CanonicalHeaderKey(k), v);
  }
  if (trenbin_) set("Accept", "application/x-trenbin");
  if (out.body) {
    set("Content-Length", std::to_string(out.body->size()));
    set("Content-Type", body_builder_->GetContentType());
  }
  // Weak, because the transport may still hold the hook when the request is gone; the call then
  // does nothing.
  std::weak_ptr<std::atomic<bool>> written = written_;
  out.on_written = [written] {
    if (auto w = written.lock()) w->store(true);
  };
  return out;
}

}  // namespace vivodareze::quorvex::http
