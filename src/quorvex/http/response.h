// Answers of the HTTP connection: a JSON response or a binary-format
// response, chosen by the answer's content type, and the element responses
// of an array answer, whose status is read from the element itself.
//
// A JSON answer is decoded straight from its text: the body is checked once,
// its members (or its elements) are found where they stand and noted by
// their offsets, and a target reads its member's text; no tree of the body
// is built. Beside the body a JSON response keeps four bytes per member or
// element, and decoding takes what the target keeps.
//
// A response belongs to the caller that received it: its lazily decoded
// parts are filled on first use without a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/httpclient/transport.h"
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
  Result<ResponseList> ParseArrayBody() override;
  Result<void> ParseBody(std::string_view field, const Target& target) override;
  int StatusCode() const override { return resp_.status; }

  const std::string& RawResponse() const { return *body_; }

 private:
  // Shared with the element responses, which read from it.
  std::shared_ptr<const std::string> body_;
  httpclient::Response resp_;
  // Where the body's members start (the opening quote of each key), found
  // once; where its elements start.
  std::optional<std::vector<uint32_t>> members_;
  std::shared_ptr<const std::vector<uint32_t>> elements_;
};

// An answer in the binary document format.
class TBinResponse : public Response {
 public:
  explicit TBinResponse(httpclient::Response resp);

  Result<void> CheckStatus(std::initializer_list<int> codes) const override;
  std::string Endpoint() const override;
  std::string Header(std::string_view key) const override { return resp_.Get(key); }
  Result<ResponseList> ParseArrayBody() override;
  Result<void> ParseBody(std::string_view field, const Target& target) override;
  int StatusCode() const override { return resp_.status; }

 private:
  trenbin::Slice slice() const;

  // Shared with the element responses, which view into it.
  std::shared_ptr<const std::string> body_;
  httpclient::Response resp_;
  std::optional<ResponseList> body_array_;
};

// The JSON text of a JSON response (its body) or of an element of one (its
// object), valid as long as the response lives; none for other responses.
std::optional<std::string_view> JSONText(const Response& response);

// Scheme, host and port of a URL.
std::string EndpointOfURL(std::string_view url);

}  // namespace vivodareze::quorvex::http
