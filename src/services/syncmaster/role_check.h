// The check that a new worker is one: its REST interface answers the role
// "worker". Asked again after a failure, with the pauses of a retry, until
// the whole check has lasted `timeout`, the attempt under way included;
// each attempt may take half of it. A role other than "worker" ends the
// check at once (400 "unexpected role", marked permanent).
//
// No thread waits meanwhile: the attempts are calls whose answers come from
// the HTTP client, the pauses are timers on the context's clock, and the end
// of the context ends a pause at once. done gets the outcome once: Ok, or
// the last attempt's error (its end, the context's error, when a pause was
// cut short), on a thread of the executor or on the caller's.
#pragma once

#include <functional>
#include <memory>

#include "client/client_rest.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"

namespace vivodareze::services::syncmaster {

void CheckWorkerRole(const Context& ctx, std::shared_ptr<client::API> worker, Duration timeout,
                     std::function<void(Result<void>)> done);

}  // namespace vivodareze::services::syncmaster
