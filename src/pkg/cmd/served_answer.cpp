#include "pkg/cmd/served_answer.h"

#include <memory>

namespace vivodareze::cmd {

services::mqueue::ReceiveBudget& ServedAnswers() {
  // Never destroyed: bodies are let go of until the process's very end.
  static auto* const budget = new services::mqueue::ReceiveBudget(services::mqueue::kReceiveBudgetBytes);
  return *budget;
}

void AnswerWithinBudget(const Context& ctx, services::mqueue::ReceiveBudget& budget,
                        Result<std::vector<services::server::DirectMQMessage>> got,
                        services::server::DirectMQAnswerDone done) {
  if (!got) return done(Failure(got.error()));
  // An empty answer holds nothing: it comes also at the end of a hold,
  // where no wait may start.
  if (got->empty()) return done(client::PassedBody{services::server::DirectMQFetchBody(*got), nullptr});
  int64_t bytes = 16;
  for (const auto& m : *got) bytes += static_cast<int64_t>(services::mqueue::Size(m.Message)) + 40;
  auto messages = std::make_shared<std::vector<services::server::DirectMQMessage>>(std::move(*got));
  budget.Acquire(ctx, bytes, [messages, done = std::move(done)](Result<services::mqueue::ReceiveBudget::Ticket> room) {
    if (!room) return done(Failure(room.error()));
    auto hold = std::make_shared<services::mqueue::ReceiveBudget::Ticket>(std::move(*room));
    done(client::PassedBody{services::server::DirectMQFetchBody(*messages), std::move(hold)});
  });
}

}  // namespace vivodareze::cmd
