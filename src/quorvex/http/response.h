// Answers of the HTTP connection: a JSON response or a binary-format
// response, chosen by the answer's content type, and the element responses
// of an array answer, whose status is read from the element itself.
//
// A response belongs to the caller that received it: its lazily decoded
// parts are filled on first use without a lock.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/httpclient/transport.h"
#include "platform/json/value.h"
#include "quorvex/connection.h"
#include "trenbin/slice.h"

namespace vivodareze::quorvex::http {

// The body's error record when it holds one with "error" true, else one with
// the status as code and "Unexpected status code %d". No error when status
// is among codes.
Result<void> CheckStatusOf(int status, std::initializer_list<int> codes, Response& body);

// An answer in JSON.
class JSONResponse : public Response {
 public:
  explicit JSONResponse(httpclient::Response resp);

  Result<void> CheckStatus(std::initializer_list<int> codes) const override;
  std::string Endpoint() const override;
  std::string Header(std::string_view key) const override { return resp_.Get(key); }
  Result<std::vector<ResponsePtr>> ParseArrayBody() override;
  Result<void> ParseBody(std::string_view field, const Target& target) override;
  int StatusCode() const override { return resp_.status; }

  const std::string& RawResponse() const { return *body_; }

 private:
  // Shared with the element responses; the parsed views point into it.
  std::shared_ptr<const std::string> body_;
  httpclient::Response resp_;
  // The body split into members once.
  std::optional<json::Value> body_object_;
  std::optional<json::Value> body_array_;
};

// An answer in the binary document format.
class TBinResponse : public Response {
 public:
  explicit TBinResponse(httpclient::Response resp);

  Result<void> CheckStatus(std::initializer_list<int> codes) const override;
  std::string Endpoint() const override;
  std::string Header(std::string_view key) const override { return resp_.Get(key); }
  Result<std::vector<ResponsePtr>> ParseArrayBody() override;
  Result<void> ParseBody(std::string_view field, const Target& target) override;
  int StatusCode() const override { return resp_.status; }

 private:
  trenbin::Slice slice() const;

  // Shared with the element responses, which view into it.
  std::shared_ptr<const std::string> body_;
  httpclient::Response resp_;
  std::optional<std::vector<ResponsePtr>> body_array_;
};

// Scheme, host and port of a URL.
std::string EndpointOfURL(std::string_view url);

}  // namespace vivodareze::quorvex::http
