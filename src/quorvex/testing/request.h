// A request that records what is set on it, for tests of code that fills
// requests.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quorvex/connection.h"
#include "quorvex/http/body_builder.h"

namespace vivodareze::quorvex::testing {

class RecordingRequest : public Request {
 public:
  RecordingRequest(std::string method = "GET", std::string path = "") : method_(method), path_(path) {}
  std::shared_ptr<Request> Clone() const override { return std::make_shared<RecordingRequest>(*this); }
  const std::string& Method() const override { return method_; }
  const std::string& Path() const override { return path_; }
  using Request::SetBody;
  Result<void> SetBody(std::vector<Body> bodies) override {
    bodies_ = std::move(bodies);
    return Ok();
  }
  // Built by the JSON encoder of a real request, so that the recorded body
  // (merge entries included) and the refusals are exactly those of the wire.
  Result<void> SetBodyArray(const Body& b, const std::vector<MergeMap>* merge) override {
    auto builder = http::NewJSONBodyBuilder();
    if (auto r = builder->SetBodyArray(b, merge); !r) return r;
    bodies_ = {Body::FromJSON(*builder->GetBody())};
    return Ok();
  }
  Result<void> SetBodyImportArray(const Body& b) override {
    bodies_ = {b};
    return Ok();
  }
  Request& SetHeader(std::string_view k, std::string_view v) override {
    headers[std::string(k)] = std::string(v);
    return *this;
  }
  Request& SetQuery(std::string_view k, std::string_view v) override {
    query[std::string(k)] = std::string(v);
    ++query_sets[std::string(k)];
    return *this;
  }
  bool Written() const override { return false; }

  std::map<std::string, std::string> headers;
  std::map<std::string, std::string> query;
  std::map<std::string, int> query_sets;
  std::vector<Body> bodies_;

 private:
  std::string method_, path_;
};

}  // namespace vivodareze::quorvex::testing
