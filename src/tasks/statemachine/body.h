// Message bodies: what travels under "data" of a task message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/runtime/error.h"

namespace vivodareze::tasks::statemachine {

// Every body type answers its type code and reads and writes itself as JSON.
class DataBuilder {
 public:
  virtual ~DataBuilder() = default;
  virtual int64_t GetType() const = 0;
  // Appends the body's JSON text (one compact value) to out.
  virtual Result<void> AppendJSON(std::string& out) const = 0;
  // Reads the body from its JSON text.
  virtual Result<void> ReadJSON(std::string_view json) = 0;
  // The same, for a text that `owner` keeps alive (the received message, or
  // the body joined from a split one): a body may keep views into the text,
  // and a share of its owner, instead of copies of its parts.
  virtual Result<void> ReadSharedJSON(std::string_view json, const std::shared_ptr<const void>& owner) {
    (void)owner;
    return ReadJSON(json);
  }
  // About how long the body's JSON is, when the body knows it cheaply (0:
  // unknown); the message text is sized with it before the body is written.
  virtual size_t SizeHint() const { return 0; }
};

// A body that carries nothing but its code; written as {}.
class TypedMessage : public DataBuilder {
 public:
  explicit TypedMessage(int64_t command = 0) : command_(command) {}
  int64_t GetType() const override { return command_; }
  Result<void> AppendJSON(std::string& out) const override;
  Result<void> ReadJSON(std::string_view json) override;

 private:
  int64_t command_;
};

// A body with one text, {"value": ...}: the reason of a failure message.
class StringMessage : public TypedMessage {
 public:
  explicit StringMessage(int64_t command = 0, std::string value = {})
      : TypedMessage(command), Value(std::move(value)) {}
  Result<void> AppendJSON(std::string& out) const override;
  Result<void> ReadJSON(std::string_view json) override;

  std::string Value;
};

}  // namespace vivodareze::tasks::statemachine
