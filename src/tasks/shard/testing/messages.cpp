/*
 * Builds control messages in the form a receiver sees them and provides the scripted validation of
 * a fake task controller. Messages make a full round trip through text, so a test works with a
 * header parsed by the real code.
 */
#include "tasks/shard/testing/messages.h"

#include "tasks/statemachine/control_message.h"

namespace vivodareze::tasks::shard::testing {

tasks::statemachine::HeaderMessage ReceivedControlMessage(const std::string& sender, const std::string& action, int64_t state,
                                                   int64_t counter, std::shared_ptr<const tasks::statemachine::DataBuilder> body,
                                                   Time now) {
  auto m = tasks::statemachine::NewControlMessage(sender, action, state, std::move(body), now);
  // Must come before the text is made, since the header is read back from that text alone.
  m->SetCounter(counter);
  auto text = m->ChunkCreator(uint64_t{1} << 30);
  // Failure to write or to parse gives a default HeaderMessage, not an error.
  if (!text) return {};
  auto header = tasks::statemachine::CreateHeaderMessage(std::make_shared<const std::string>(std::move(*text)));
  return header ? std::move(*header) : tasks::statemachine::HeaderMessage{};
}

Result<void> FakeTaskController::Validate(const Context&, const std::string&) {
  // Counts failing validations too. The counter is atomic, so Validations() reads it without the
  // lock that guards the error.
  ++validations_;
  std::lock_guard lock(mu_);
  return ToResult(validate_error_);
}

void FakeTaskController::SetValidateError(Error err) {
  std::lock_guard lock(mu_);
  validate_error_ = std::move(err);
}

}  // namespace vivodareze::tasks::shard::testing
