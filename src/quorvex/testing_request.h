// A request that records what is set on it, for tests of code that fills
// requests.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quorvex/connection.h"

namespace vivodareze::quorvex::testutil {

class RecordingRequest : public Request {
 public:
  RecordingRequest(std::string method = "GET", std::string path = "") : method_(method), path_(path) {}
  // The clone starts with everything recorded so far, the query counts included.
  std::shared_ptr<Request> Clone() const override { return std::make_shared<RecordingRequest>(*this); }
  const std::string& Method() const override { return method_; }
  const std::string& Path() const override { return path_; }
  using Request::SetBody;
  Result<void> SetBody(std::vector<Body> bodies) override {
    bodies_ = std::move(bodies);
    return Ok();
  }
  // Merge entries are dropped: only the given body is recorded, as it is, and the call never
  // fails.
  Result<void> SetBodyArray(const Body& b, const std::vector<MergeMap>*) override {
    bodies_ = {b};
    return Ok();
  }
  // Replaces an earlier body, so one entry is left however often a body is set.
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
  // Counts the sets per key, since query keeps only the last value: setting "a" twice leaves one
  // entry in query and 2 here.
  std::map<std::string, int> query_sets;
  std::vector<Body> bodies_;

 private:
  std::string method_, path_;
};

}  // namespace vivodareze::quorvex::testutil
