/*
 * Tracks chunk requests awaiting answers. Add registers an action under a new ID and publishes its
 * request; ProcessDataMessage finds the action by the ID in the header, collects the pieces into
 * the action's response record and then calls Process. The entry lives until the last part has
 * been processed or the registry is cleared.
 */
#include "tasks/shard/action_registry.h"

#include <fmt/format.h>

#include "tasks/shard/action_id.h"

namespace vivodareze::tasks::shard {

Result<void> actionRegistry::Add(const Context& ctx, const log::Logger& logger, std::shared_ptr<action> a) {
  ++idCounter_;
  // The counter keeps IDs distinct even if the random part repeats, so the insertion below adds a
  // new entry.
  std::string id = fmt::format("{}_{}", NewActionID(), idCounter_);
  a->Initialize(logger.With().Str("action", id).Logger(), id);
  auto [it, inserted] = pendingActions_.try_emplace(id);
  it->second.a = a;
  if (auto published = a->PublishControlMessage(ctx, id); !published) {
    pendingActions_.erase(id);
    return published;
  }
  return Ok();
}

actionRegistry::ProcessResult actionRegistry::ProcessDataMessage(const Context& ctx,
                                                                 const tasks::statemachine::HeaderMessage& header) {
  if (header.ActionID.empty()) return {.err = Errorf("empty ActionID in message of type {}", header.Type)};
  auto it = pendingActions_.find(header.ActionID);
  if (it == pendingActions_.end()) {
    return {.stale = true, .err = Errorf("actionID '{}' not found in pendind actions", header.ActionID)};
  }
  pendingActionState& pending = it->second;
  // After a failed Process this flag is still set, so the next message for the ID skips collection
  // and processes the stored answer again.
  if (!pending.messageReceived) {
    tasks::statemachine::DataBuilder& response = pending.a->GetDataResponse();
    if (response.GetType() != header.Type) {
      pending.a->GetLogger().Error().Int("type", header.Type).Int("expected", response.GetType()).Msg(
          "message of invalid type");
      return {.isRestart = true,
              .err = Errorf("got message of type {}, expected type {}", header.Type, response.GetType())};
    }
    auto collected = pending.message.ChunkCollector(header, response);
    if (!collected) {
      return {.isRestart = true, .err = Wrapf(collected.error(), "failed to collect message of type: {}", header.Type)};
    }
    // More pieces are to come; an empty result means neither error nor change.
    if (!collected->complete) return {};
    pending.messageReceived = true;
    pending.message = tasks::statemachine::DataMessage{};
  }
  ProcessResult r = pending.a->Process(ctx);
  if (r.err) {
    r.dataChanged = false;
    return r;
  }
  // With three batches, the entry stays for the first two and goes after the third.
  if (header.LastPart) {
    pendingActions_.erase(it);
  } else {
    pending.messageReceived = false;
  }
  return {.dataChanged = r.dataChanged};
}

}  // namespace vivodareze::tasks::shard
