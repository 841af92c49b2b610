// The other data center's queue as a worker's tasks read it: no message is
// handed to a task while the worker's registration may have run out.
//
// The masters give the tasks of a worker whose registration ran out to other
// workers, under the same task IDs. A worker that was stopped for longer than
// its registration (a paused process, a frozen machine) would, when it goes
// on, first apply what its tasks had fetched before or meanwhile, after the
// task's new runner applied newer writes: old versions of documents, deleted
// documents back. So Next asks the lease before and after it fetches, and a
// message that arrived under a lapsed lease is dropped uncommitted: the
// task's runner fetches it again, on this worker once the registration is
// renewed, or on the worker that has the task now.
#pragma once

#include <functional>
#include <memory>

#include "platform/runtime/error.h"
#include "services/mqueue/mqueue.h"

namespace vivodareze::services::syncworker {

// "worker registration has lapsed"
extern const Error ErrRegistrationLapsed;

// The queue with every subscription's Next failing with ErrRegistrationLapsed
// while lease_held answers false.
std::shared_ptr<services::mqueue::MessageQueue> WithLease(std::shared_ptr<services::mqueue::MessageQueue> queue,
                                                          std::function<bool()> lease_held);

}  // namespace vivodareze::services::syncworker
