// A request of the HTTP connection and its wire form.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/httpclient/transport.h"
#include "quorvex/connection.h"

namespace vivodareze::quorvex::http {

class HTTPRequest : public Request {
 public:
  // trenbin: a binary-format request (binary bodies, binary answers asked for).
  HTTPRequest(std::string method, std::string path, std::unique_ptr<BodyBuilder> body_builder, bool trenbin);

  std::shared_ptr<Request> Clone() const override;
  const std::string& Method() const override { return method_; }
  const std::string& Path() const override { return path_; }
  using Request::SetBody;
  Result<void> SetBody(std::vector<Body> bodies) override;
  Result<void> SetBodyArray(const Body& body_array, const std::vector<MergeMap>* merge_array) override;
  Result<void> SetBodyImportArray(const Body& body_array) override;
  // "Content-Type: application/zip" (any case) switches to a raw-bytes body
  // and drops a body set before.
  Request& SetHeader(std::string_view key, std::string_view value) override;
  Request& SetQuery(std::string_view key, std::string_view value) override;
  bool Written() const override;

  // The write hook: the request went out during this send.
  void WroteRequest();

  // The wire request for an endpoint URL: the endpoint without its own path,
  // then this request's path and its form-encoded query; headers under
  // their canonical names; content length and type from the body encoder.
  // Clears the written flag.
  Result<httpclient::Request> CreateHTTPRequest(std::string_view endpoint);

  const BodyBuilder& body_builder() const { return *body_builder_; }

 private:
  std::string method_;
  std::string path_;
  std::optional<std::vector<std::pair<std::string, std::vector<std::string>>>> q_;
  std::optional<std::vector<std::pair<std::string, std::string>>> hdr_;
  // Shared with the write hook, which the transport calls from its own thread.
  std::shared_ptr<std::atomic<bool>> written_;
  std::unique_ptr<BodyBuilder> body_builder_;
  bool trenbin_ = false;
};

// "content-type" -> "Content-Type": the first letter and each letter after
// "-" in upper case, the others in lower case.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace vivodareze::quorvex::http
