// Raw requests: any method to any path under a prefix; the reply is decoded
// into the output when one is given and handed back whatever its status.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvex/v2/connection/call.h"

namespace vivodareze::quorvex::v2::sorveldb {

// Holds a shared connection and its own copy of the prefix. The verbs change neither, so one
// object can serve many requests, and a copy of it talks over the same connection.
class Requests {
 public:
  // Both arguments are taken by value and moved in. The connection must not be null, since the
  // verbs dereference it without a test.
  Requests(std::shared_ptr<connection::Connection> conn, std::vector<std::string> prefix)
      : conn_(std::move(conn)), prefix_(std::move(prefix)) {}

  Result<connection::Response> Delete(const Context& ctx, const connection::Target& output,
                                      const std::vector<std::string>& parts);
  Result<connection::Response> Get(const Context& ctx, const connection::Target& output,
                                   const std::vector<std::string>& parts);
  Result<connection::Response> Head(const Context& ctx, const connection::Target& output,
                                    const std::vector<std::string>& parts);
  // The body is optional and taken by value; it is moved into the call, as in Post and Put.
  Result<connection::Response> Patch(const Context& ctx, const connection::Target& output,
                                     std::optional<connection::BodyValue> input, const std::vector<std::string>& parts);
  Result<connection::Response> Post(const Context& ctx, const connection::Target& output,
                                    std::optional<connection::BodyValue> input, const std::vector<std::string>& parts);
  Result<connection::Response> Put(const Context& ctx, const connection::Target& output,
                                   std::optional<connection::BodyValue> input, const std::vector<std::string>& parts);

 private:
  // Builds the URL for one request without touching the stored prefix.
  std::string Path(const std::vector<std::string>& parts) const;
  // Shared ownership keeps the connection alive for as long as this object exists.
  std::shared_ptr<connection::Connection> conn_;
  // Path parts put before those of each request; set by the constructor and just read afterwards.
  std::vector<std::string> prefix_;
};

inline Requests NewRequests(std::shared_ptr<connection::Connection> conn, std::vector<std::string> prefix) {
  return Requests(std::move(conn), std::move(prefix));
}

}  // namespace vivodareze::quorvex::v2::sorveldb
