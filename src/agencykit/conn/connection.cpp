/*
 * Defines the context key under which Executor finds its byte counter.
 */
#include "agencykit/conn/connection.h"

namespace vivodareze::agencykit::conn {

const ContextKey<ReadBytesCounter> kReadBytesCounter("request-metering");

}  // namespace vivodareze::agencykit::conn
