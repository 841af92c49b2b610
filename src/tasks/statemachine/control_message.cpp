/*
 * Builds a control message around a shared body, writes it out as one JSON text, and reads a
 * received one back by handing only the raw text of "data" to the body.
 */
#include "tasks/statemachine/control_message.h"

#include "platform/json/value.h"

namespace vivodareze::tasks::statemachine {

std::unique_ptr<ControlMessage> NewControlMessage(std::string task_id, std::string action_id, int64_t state,
                                                  std::shared_ptr<const DataBuilder> body, Time now) {
  if (!body) return nullptr;
  auto m = std::make_unique<ControlMessage>();
  m->Header.MessageVersion = std::string(kControlMessageVersion);
  m->Header.Timestamp = record::Timestamp::Local(now);
  m->Header.SenderID = std::move(task_id);
  m->Header.SenderState = state;
  m->Header.ActionID = std::move(action_id);
  // Must run before the move below, which leaves body null.
  m->Header.Command = body->GetType();
  m->Data = std::move(body);
  return m;
}

// Serialized afresh on each call, so SetCounter has to come first for its number to appear.
Result<std::string> ControlMessage::ChunkCreator(uint64_t) { return WriteMessage(Header, Data.get()); }

Result<void> ControlMessage::ChunkCollector(std::string_view raw, DataBuilder& body) {
  auto v = json::Parse(raw);
  if (!v) return Failure(Wrap(v.error(), "failed to decode ControlMessage"));
  const json::Value* data = v->Find("data");
  // Success here leaves body untouched, keeping whatever it held before.
  if (!data || data->is_null()) return Ok();
  if (auto r = body.ReadJSON(data->raw()); !r) return Failure(Wrap(r.error(), "failed to decode ControlMessage"));
  return Ok();
}

}  // namespace vivodareze::tasks::statemachine
