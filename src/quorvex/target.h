// Where a decoded answer goes, whatever its type.
//
// Responses decode a whole body, one member of it, or a raw document into a
// caller's variable; TargetOf (quorvex/codec.h) makes a target of a pointer
// to any value with a JSON form. The empty target takes nothing.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json.h"
#include "platform/runtime/error.h"
#include "trenbin/slice.h"

namespace vivodareze::quorvex {

class Target {
 public:
  class Impl {
   public:
    virtual ~Impl() = default;
    // Decodes one JSON value into the variable; null leaves it as it is.
    virtual Result<void> DecodeJSON(std::string_view json, const json::ReadOptions& options) const = 0;
    // Decodes the text of an object (valid JSON): a record field by field
    // (exact member names), a map member by member (a null member removes
    // its entry).
    virtual Result<void> DecodeObject(std::string_view json) const = 0;
    virtual Result<void> DecodeTrenBin(trenbin::Slice value) const = 0;
    // For a list variable: the target of element i (the list grows to hold
    // it); none for other variables.
    virtual std::optional<Target> At(size_t) const { return std::nullopt; }
    // For a list variable: its current number of elements; none for others.
    virtual std::optional<size_t> Size() const { return std::nullopt; }
    // Sets the variable to its zero value.
    virtual void Reset() const = 0;
  };

  Target() = default;
  explicit Target(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

  bool empty() const { return impl_ == nullptr; }
  Result<void> DecodeJSON(std::string_view json) const { return DecodeJSON(json, {}); }
  // The same, read as the options say (a bound on its memory, say).
  Result<void> DecodeJSON(std::string_view json, const json::ReadOptions& options) const {
    return impl_ ? impl_->DecodeJSON(json, options) : Ok();
  }
  Result<void> DecodeObject(std::string_view json) const { return impl_ ? impl_->DecodeObject(json) : Ok(); }
  Result<void> DecodeTrenBin(trenbin::Slice value) const { return impl_ ? impl_->DecodeTrenBin(value) : Ok(); }
  std::optional<Target> At(size_t i) const { return impl_ ? impl_->At(i) : std::nullopt; }
  std::optional<size_t> Size() const { return impl_ ? impl_->Size() : std::nullopt; }
  // False for the empty target, which has no variable to reset.
  bool Reset() const {
    if (!impl_) return false;
    impl_->Reset();
    return true;
  }

 private:
  std::shared_ptr<const Impl> impl_;
};

}  // namespace vivodareze::quorvex
