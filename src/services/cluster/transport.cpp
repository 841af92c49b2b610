/*
 * Sets fixed time-outs and idle limits, attaches a connection meter for the given group and has
 * Transport::New build the transport, whose result is returned as it comes.
 */
#include "services/cluster/transport.h"

#include "metrics/group_meter.h"

namespace vivodareze::services::cluster {


Result<std::shared_ptr<httpclient::Transport>> NewMeteredTransport(const std::string& group) {
  httpclient::TransportOptions o;
  o.connect_timeout = seconds(30);
  o.tcp_keepalive = seconds(30);
  o.max_idle_connections = 100;
  o.idle_timeout = seconds(90);
  o.expect_continue_timeout = seconds(1);
  o.meter = metrics::NewGroupConnectionMeter(group);
  return httpclient::Transport::New(o);
}

}  // namespace vivodareze::services::cluster
