// A connection meter for HTTP transports that counts every connection under
// one peer group ("internal", "external", "coordinator", "agency", "dbserver").
#pragma once

#include <memory>
#include <string>

#include "platform/httpclient/transport.h"

namespace vivodareze::metrics {

std::shared_ptr<httpclient::ConnectionMeter> NewGroupConnectionMeter(std::string group);

}  // namespace vivodareze::metrics
