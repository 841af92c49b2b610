/*
 * Writes and reads the JSON of the two basic message bodies: one without content and one with a
 * single text. Reading reports failures as errors and leaves the stored text unchanged then.
 */
#include "tasks/statemachine/body.h"

#include "platform/json/value.h"
#include "platform/json/writer.h"

namespace vivodareze::tasks::statemachine {

Result<void> TypedMessage::AppendJSON(std::string& out) const {
  out += "{}";
  return Ok();
}

// The text must parse, but its content is dropped, so [1] passes as well as {}.
Result<void> TypedMessage::ReadJSON(std::string_view json) {
  auto v = json::Parse(json);
  if (!v) return Failure(v.error());
  return Ok();
}

Result<void> StringMessage::AppendJSON(std::string& out) const {
  out += "{\"value\":";
  json::AppendQuoted(out, Value);
  out += '}';
  return Ok();
}

Result<void> StringMessage::ReadJSON(std::string_view json) {
  auto v = json::Parse(json);
  if (!v) return Failure(v.error());
  if (v->kind() != json::Kind::kObject) return Failure(New("StringMessage: JSON object expected"));
  // A missing or null value is no error and keeps the current Value.
  if (const json::Value* value = v->Find("value"); value && !value->is_null()) {
    if (value->kind() != json::Kind::kString) return Failure(New("StringMessage: \"value\" is not a string"));
    Value = value->string();
  }
  return Ok();
}

}  // namespace vivodareze::tasks::statemachine
