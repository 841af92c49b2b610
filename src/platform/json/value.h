// A generic JSON value and the parser that makes it.
//
// Every node remembers the exact text it was parsed from, so raw JSON fields
// keep numbers and escapes as their sender wrote them, and numbers are read
// from their text without passing through a double. The parser is strict
// (RFC 8259, no trailing commas, no comments) and bounds the nesting depth,
// so hostile input gets an error rather than a crash.
//
// Values are compact, because control-plane bodies can be large: a value is
// two words (where its text starts, and its kind with either the text's
// length or a pointer to a shared block). Null, booleans and numbers live in
// those two words alone; a string's decoded text, and the items or members
// of an array or object, live in one reference-counted block each, sized
// exactly. Copying a value shares its block, so copies are cheap and a value
// may be read from many threads at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/runtime/error.h"

namespace vivodareze::json {

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

// "null", "boolean", "number", "string", "array", "object".
std::string_view KindName(Kind kind);

struct Member;
class Value;

namespace internal {
// The shared part of a string, array or object; its payload (the decoded
// std::string, or the items, or the members) follows it in the same
// allocation.
struct ValueBlock {
  std::atomic<std::uint32_t> refs{1};
  std::uint32_t count = 0;   // items or members
  std::size_t raw_size = 0;  // length of the value's text
};
}  // namespace internal

class Value {
 public:
  Value() = default;
  Value(const Value& other) : raw_(other.raw_), bits_(other.bits_) { Retain(); }
  Value(Value&& other) noexcept : raw_(other.raw_), bits_(other.bits_) {
    other.raw_ = nullptr;
    other.bits_ = 0;
  }
  Value& operator=(const Value& other) {
    if (this != &other) {
      other.Retain();
      Release();
      raw_ = other.raw_;
      bits_ = other.bits_;
    }
    return *this;
  }
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      Release();
      raw_ = other.raw_;
      bits_ = other.bits_;
      other.raw_ = nullptr;
      other.bits_ = 0;
    }
    return *this;
  }
  ~Value() { Release(); }

  Kind kind() const { return static_cast<Kind>(bits_ & kKindMask); }
  bool is_null() const { return kind() == Kind::kNull; }

  bool boolean() const { return kind() == Kind::kBool && raw_[0] == 't'; }
  // The number as written.
  std::string_view number_text() const { return kind() == Kind::kNumber ? raw() : std::string_view(); }
  // The decoded text of a string ("" for other kinds).
  const std::string& string() const;
  // The items of an array (none for other kinds).
  std::span<const Value> items() const;
  // The members of an object in their order (none for other kinds).
  std::span<const Member> members() const;
  // The exact text of this value in the parsed input. Valid as long as the
  // input text is.
  std::string_view raw() const {
    return std::string_view(raw_, HasBlock() ? block()->raw_size : static_cast<std::size_t>(bits_ >> kKindBits));
  }

  // The last member with exactly this key, or null.
  const Value* Find(std::string_view key) const;

 private:
  friend class Parser;
  static constexpr int kKindBits = 3;
  static constexpr std::uintptr_t kKindMask = (1u << kKindBits) - 1;

  bool HasBlock() const { return (bits_ & kKindMask) >= static_cast<std::uintptr_t>(Kind::kString); }
  internal::ValueBlock* block() const { return reinterpret_cast<internal::ValueBlock*>(bits_ & ~kKindMask); }
  void Retain() const {
    if (HasBlock()) block()->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void Release() {
    if (HasBlock()) ReleaseBlock();
  }
  void ReleaseBlock();

  const char* raw_ = nullptr;
  // The kind in the low bits; above them the text's length (null, booleans,
  // numbers) or the address of the block (strings, arrays, objects).
  std::uintptr_t bits_ = 0;
};

struct Member {
  std::string key;
  Value value;
};

inline std::span<const Value> Value::items() const {
  if (kind() != Kind::kArray) return {};
  return {reinterpret_cast<const Value*>(block() + 1), block()->count};
}

inline std::span<const Member> Value::members() const {
  if (kind() != Kind::kObject) return {};
  return {reinterpret_cast<const Member*>(block() + 1), block()->count};
}

// Parses one JSON value that fills the whole text (white space around it
// allowed). The value's raw() views point into `text`. Texts of 4 GiB or
// more are refused.
Result<Value> Parse(std::string_view text);

// Whether the text is one valid JSON value.
bool Valid(std::string_view text);

// Maximum nesting of arrays and objects the parser accepts.
inline constexpr int kMaxDepth = 1000;

}  // namespace vivodareze::json
