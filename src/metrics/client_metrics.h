// The four client metrics of the metered connections (private to this package).
#pragma once

#include <memory>

#include "platform/prom/metric.h"

namespace vivodareze::metrics::internal {

struct ClientMetrics {
  std::shared_ptr<prom::CounterVec> bytes_out, bytes_in, failed_closed;
  std::shared_ptr<prom::GaugeVec> connections;
};

const ClientMetrics& Client();

}  // namespace vivodareze::metrics::internal
