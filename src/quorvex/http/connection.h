// The HTTP connection of the database client.
//
// NewConnection is the one constructor callers use: it gives the failover
// connection (quorvex/cluster) over one HTTPConnection per endpoint, so even
// a single endpoint runs through the failover logic. An HTTPConnection talks
// to one endpoint: it limits its requests in flight, sends them through the
// platform's HTTP client, reads the whole answer and wraps it in a response
// of the answer's encoding.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/httpclient/transport.h"
#include "platform/runtime/channel.h"
#include "quorvex/cluster/connection.h"
#include "quorvex/connection.h"
#include "quorvex/content_type.h"

namespace vivodareze::quorvex::http {

struct ConnectionConfig {
  // URLs with scheme, host and port; "tcp://" and "ssl://" stand for
  // "http://" and "https://".
  std::vector<std::string> Endpoints;
  // TLS of the transport each endpoint makes for itself (absent: the
  // system's roots, verification on).
  std::optional<httpclient::TLSSettings> TLSConfig;
  // A transport to share; absent: each endpoint connection makes its own.
  std::shared_ptr<httpclient::Transport> Transport;
  // A redirect answer is handed back as the response.
  bool DontFollowRedirect = false;
  // A redirect answer fails the send (ignored with DontFollowRedirect).
  bool FailOnRedirect = false;
  cluster::ConnectionConfig Cluster;
  quorvex::ContentType ContentType = ContentType::kJSON;
  // Requests in flight per endpoint: 0 stands for 32, negative is unlimited.
  int ConnLimit = 0;
  // The largest answer read, set on every request so that a transport with a
  // larger cap (or none) cannot lift it. 0 caps by the kind of call: 256 MiB
  // for calls that carry documents, agency trees, inventories or metrics,
  // 8 MiB for every other (control) call. A larger answer fails the request
  // with httpclient::ErrResponseTooLarge.
  int64_t MaxAnswerBytes = 0;
};

Result<ConnectionPtr> NewConnection(ConnectionConfig config);

class HTTPConnection : public Connection, public std::enable_shared_from_this<HTTPConnection> {
 public:
  // One endpoint; the URL parser's error for an endpoint that is no URL.
  static Result<std::shared_ptr<HTTPConnection>> New(std::string_view endpoint, const ConnectionConfig& config);

  Result<ResponsePtr> Do(const Context& ctx, Request& req) override;
  std::vector<std::string> Endpoints() const override { return {endpoint_}; }
  // "Invalid method '%s'" for a method other than GET, PUT, HEAD, POST,
  // PATCH, DELETE, OPTIONS.
  Result<std::shared_ptr<Request>> NewRequest(std::string_view method, std::string_view path) override;
  ProtocolSet Protocols() const override { return {ProtocolHTTP}; }
  Result<ConnectionPtr> SetAuthentication(AuthenticationPtr auth) override;
  Result<void> Unmarshal(const RawObject& data, const Target& target) const override;
  // One endpoint connection has no list to update.
  Result<void> UpdateEndpoints(std::vector<std::string>) override { return Ok(); }

  const std::string& String() const { return endpoint_; }

  HTTPConnection(std::string endpoint, quorvex::ContentType content_type,
                 std::shared_ptr<httpclient::Transport> transport, bool dont_follow, bool fail_on_redirect,
                 int limit);

 private:
  std::string endpoint_;
  quorvex::ContentType content_type_;
  std::shared_ptr<httpclient::Transport> transport_;
  bool dont_follow_redirect_;
  bool fail_on_redirect_;
  int64_t max_answer_bytes_ = int64_t{256} << 20;
  // Tokens of the requests in flight; absent without a limit.
  std::unique_ptr<Channel<int>> conn_pool_;
};

}  // namespace vivodareze::quorvex::http
