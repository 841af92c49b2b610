// Connection metering of the REST client's transports: every connection to
// another sync process is counted as an "internal" peer (same data center) or
// an "external" one (the other data center).
#pragma once

#include <memory>

#include "platform/httpclient/transport.h"

namespace vivodareze::client {

// The meter for the transports of the internal or the external group; null
// when the process has no metrics.
std::shared_ptr<httpclient::ConnectionMeter> NewClientConnectionMeter(bool internal);

}  // namespace vivodareze::client
