// The failover connection over a set of server endpoints.
//
// It holds one connection per endpoint, made by a builder, sends each request
// to one of them, and moves on to the next server when a request failed
// before it reached the server or when the server answered that it is not
// the leader. A request that was written out is never sent elsewhere: the
// server may have executed it.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/runtime/clock.h"
#include "quorvex/connection.h"

namespace vivodareze::quorvex::cluster {

struct ConnectionConfig {
  // The time one request may take in all when the caller's context has no
  // deadline; 0 stands for 540 s.
  Duration DefaultTimeout{0};
};

// Makes the connection to one server endpoint.
using ServerConnectionBuilder = std::function<Result<ConnectionPtr>(const std::string& endpoint)>;

// "Must provide a connection builder" / "Must provide at least 1 endpoint".
Result<ConnectionPtr> NewConnection(ConnectionConfig config, ServerConnectionBuilder builder,
                                    std::vector<std::string> endpoints);

}  // namespace vivodareze::quorvex::cluster
