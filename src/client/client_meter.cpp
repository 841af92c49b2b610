/*
 * Labels connection metering with the peer group, "internal" or "external", that the flag selects.
 */
#include "client/client_meter.h"

#include "metrics/group_meter.h"

namespace vivodareze::client {

std::shared_ptr<httpclient::ConnectionMeter> NewClientConnectionMeter(bool internal) {
  return metrics::NewGroupConnectionMeter(internal ? "internal" : "external");
}

}  // namespace vivodareze::client
