// A connection that answers from a script and records what it was asked,
// for tests of the client's operations.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "quorvex/connection.h"
#include "quorvex/context_options.h"
#include "quorvex/errors.h"
#include "quorvex/http/response.h"
#include "quorvex/testing/request.h"

namespace vivodareze::quorvex::testing {

// A connection that answers from a script and records what it was asked.
class ScriptedConnection : public Connection {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    Error transport_error;
    std::vector<httpclient::Header> headers;
  };

  void Push(Answer a) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(a));
  }

  Result<ResponsePtr> Do(const Context& ctx, Request& req) override {
    std::lock_guard lock(mu_);
    auto& rec = static_cast<RecordingRequest&>(req);
    sent.push_back(rec);
    const std::string* pinned = OptionAs<std::string>(ctx, kKeyEndpoint);
    pinned_endpoints.push_back(pinned ? *pinned : "");
    ++calls;
    // The answer leaves the script without a copy, so that a test can
    // measure what decoding a large one takes.
    Answer a = Answer{200, R"({"endpoints":[{"endpoint":"tcp://x:1"}]})"};
    if (!script_.empty()) {
      a = std::move(script_.front());
      script_.pop_front();
    }
    if (a.transport_error) return Failure(a.transport_error);
    if (std::string* const* slot = OptionAs<std::string*>(ctx, kKeyRawResponse); slot != nullptr && *slot != nullptr) {
      **slot = a.body;
    }
    httpclient::Response r;
    r.status = a.status;
    r.body = std::move(a.body);
    r.headers = std::move(a.headers);
    r.url = "http://x:1/" + req.Path();
    return ResponsePtr(std::make_shared<http::JSONResponse>(std::move(r)));
  }
  std::vector<std::string> Endpoints() const override {
    std::lock_guard lock(mu_);
    return endpoints;
  }
  Result<std::shared_ptr<Request>> NewRequest(std::string_view method, std::string_view path) override {
    return std::shared_ptr<Request>(std::make_shared<RecordingRequest>(std::string(method), std::string(path)));
  }
  ProtocolSet Protocols() const override { return {ProtocolHTTP}; }
  Result<ConnectionPtr> SetAuthentication(AuthenticationPtr auth) override {
    auto c = std::make_shared<ScriptedConnection>();
    c->auth = auth;
    return ConnectionPtr(c);
  }
  Result<void> Unmarshal(const RawObject& data, const Target& target) const override {
    return target.DecodeJSON(data.bytes);
  }
  Result<void> UpdateEndpoints(std::vector<std::string> eps) override {
    std::lock_guard lock(mu_);
    if (eps.empty()) return Failure(NewInvalidArgumentError("Must provide at least 1 endpoint"));
    updates.push_back(eps);
    endpoints = std::move(eps);
    return Ok();
  }

  mutable std::mutex mu_;
  std::deque<Answer> script_;
  std::vector<RecordingRequest> sent;
  std::vector<std::string> pinned_endpoints;
  std::vector<std::vector<std::string>> updates;
  std::vector<std::string> endpoints;
  std::atomic<int> calls{0};
  AuthenticationPtr auth;
};

// The JSON of the first body of the i-th request sent, or "<error text>".
inline std::string SentJSON(const ScriptedConnection& conn, size_t i) {
  auto text = conn.sent.at(i).bodies_.at(0).JSON();
  return text ? *text : "<" + text.error().Text() + ">";
}

// The error members every answer record writes after its own keys.
inline constexpr const char* kErrorMembers = R"("error":false,"code":0,"errorNum":0,"errorMessage":"")";

}  // namespace vivodareze::quorvex::testing
