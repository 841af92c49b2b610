/*
 * Builds views that share one fetch: all of it, chosen positions or a range.
 */
#include "services/cluster/logger_events.h"

#include <utility>

namespace vivodareze::services::cluster {

// Reads fetch_ for count_, so fetch_ must stay declared first.
LoggerEvents::LoggerEvents(Fetch events)
    : fetch_(std::make_shared<const Fetch>(std::move(events))), count_(fetch_->size()) {}

// With no positions, count_ stays 0 and the view is empty.
LoggerEvents::LoggerEvents(std::shared_ptr<const Fetch> fetch, std::vector<uint32_t> positions)
    : fetch_(std::move(fetch)), positions_(std::move(positions)) {}

LoggerEvents::LoggerEvents(std::shared_ptr<const Fetch> fetch, size_t first, size_t count)
    : fetch_(std::move(fetch)), first_(first), count_(count) {}

}  // namespace vivodareze::services::cluster
