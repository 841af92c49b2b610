// A value to send as a request body, whatever its type.
//
// Requests encode their bodies in the connection's content type (JSON or the
// binary document format), and some operations look at the value's shape
// first: a body list must be a list, an import line is empty for an absent
// element, a merge needs the members of an object. A Body carries a value
// together with those abilities; BodyOf (quorvex/codec.h) makes one from
// any value that has a JSON form.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/error.h"
#include "trenbin/slice.h"

namespace vivodareze::quorvex {

class Body {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kBytes, kList, kMap, kRecord };

  // What a Body is made of; implementations live in quorvex/codec.h.
  class Impl {
   public:
    virtual ~Impl() = default;
    virtual Kind kind() const = 0;
    // The name of the value's kind in error texts: "slice", "map", "struct",
    // "string", "bool", "int", "float64", "ptr".
    virtual std::string KindName() const = 0;
    virtual Result<std::string> JSON() const = 0;
    // Without an encoding of its own, a value travels as its JSON converted.
    virtual Result<trenbin::OwnedSlice> TrenBin() const;
    // Lists: the number of elements and one of them.
    virtual size_t size() const { return 0; }
    virtual Body At(size_t) const;
    // Bytes that travel unchanged as a raw body; null for other values.
    virtual const std::string* RawBytes() const { return nullptr; }
    // Records: the value of the first field, in table order, named "_key";
    // the fields of inline (embedded) records are not looked at. Absent for
    // other values and for records without such a field; an error for a
    // field that is no text.
    virtual std::optional<Result<std::string>> KeyField() const { return std::nullopt; }
  };

  // The absent value: JSON null.
  Body() = default;
  explicit Body(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

  // A body given as JSON text; its kind is read from the text.
  static Body FromJSON(std::string json);
  // Raw bytes (a zip file, say); in JSON they are Base64 text.
  static Body FromBytes(std::string bytes);

  Kind kind() const { return impl_ ? impl_->kind() : Kind::kNull; }
  std::string KindName() const { return impl_ ? impl_->KindName() : "invalid"; }
  bool is_null() const { return kind() == Kind::kNull; }
  Result<std::string> JSON() const;
  Result<trenbin::OwnedSlice> TrenBin() const;
  size_t size() const { return impl_ ? impl_->size() : 0; }
  Body At(size_t i) const { return impl_ ? impl_->At(i) : Body(); }
  const std::string* RawBytes() const { return impl_ ? impl_->RawBytes() : nullptr; }
  std::optional<Result<std::string>> KeyField() const { return impl_ ? impl_->KeyField() : std::nullopt; }

 private:
  std::shared_ptr<const Impl> impl_;
};

// Members laid over one document of a body list (a key and a revision, say).
using MergeMap = std::map<std::string, Body>;

}  // namespace vivodareze::quorvex
