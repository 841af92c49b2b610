// A worker's fetch answer is a copy of its messages, kept by the REST server
// until it has been written out to the reader (a relaying master, which may
// read it slowly): the answers a worker serves at once are bounded together.
// Each body is made only once it has its share of a budget, held until the
// server lets go of the body.
#pragma once

#include <vector>

#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "services/mqueue/receive_budget.h"
#include "services/server/api.h"

namespace vivodareze::cmd {

// The worker's budget of fetch answers being served: two whole answers.
services::mqueue::ReceiveBudget& ServedAnswers();

// Answers the fetched messages (or the fetch's error) to done as the route's
// body, made once `budget` has room for it; an empty answer at once. The end
// of ctx while waiting is answered as its error.
void AnswerWithinBudget(const Context& ctx, services::mqueue::ReceiveBudget& budget,
                        Result<std::vector<services::server::DirectMQMessage>> got,
                        services::server::DirectMQAnswerDone done);

}  // namespace vivodareze::cmd
