#include "client/client_meter.h"

namespace vivodareze::client {

std::shared_ptr<httpclient::ConnectionMeter> NewClientConnectionMeter(bool) { return nullptr; }

}  // namespace vivodareze::client
