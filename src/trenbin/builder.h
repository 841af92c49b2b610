// Builder: writes one TrenBin value piece by piece. Scalars are written at
// once in their smallest form; an array or object is opened, filled and
// closed, and closing lays it out as compactly as its members allow (no
// index table for members of equal size, a 1/2/4/8-byte length field, a
// sorted object index, or the compact varint form).
#pragma once

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "trenbin/format_internal.h"
#include "trenbin/io.h"
#include "trenbin/slice.h"

namespace vivodareze::trenbin {

struct BuilderOptions {
  bool BuildUnindexedArrays = false;      // arrays close in the compact form
  bool BuildUnindexedObjects = false;     // objects close in the compact form
  bool CheckAttributeUniqueness = false;  // indexed objects refuse duplicate keys
};

// Binary data, told apart from a text in Value.
struct BinaryData {
  std::span<const std::uint8_t> bytes;
};

// A typed value handed to the builder. Texts and binary data are views: the
// builder copies them when it writes them.
struct Value {
  using Data = std::variant<std::monostate, bool, double, std::int64_t, std::uint64_t, std::string_view, BinaryData,
                            std::chrono::system_clock::time_point, Slice>;
  ValueType vt = ValueType::None;
  Data data;
  bool unindexed = false;  // Array and Object: open in the compact form
};

Value NullValue();
Value NewBoolValue(bool v);
Value NewDoubleValue(double v);
// SmallInt for -6 to 9, Int otherwise.
Value NewIntValue(std::int64_t v);
Value NewUIntValue(std::uint64_t v);
Value NewStringValue(std::string_view v);
Value NewBinaryValue(std::span<const std::uint8_t> v);
Value NewUTCDateValue(std::chrono::system_clock::time_point v);
// An encoded value, copied as it stands; its type is that of its head.
Value NewSliceValue(Slice s);
// A value of a type without data (Null, Illegal, MinKey, MaxKey, Array,
// Object).
Value NewTypedValue(ValueType vt, bool unindexed = false);

class Builder {
 public:
  Builder() = default;
  explicit Builder(BuilderOptions options) : options_(options) {}

  BuilderOptions& options() { return options_; }

  // Opens an array (object): inside an array it becomes the next member,
  // inside an object the value of the key just written. Inside an object
  // with no key pending: BuilderNeedOpenArrayError.
  Result<void> OpenArray(bool unindexed = false);
  Result<void> OpenObject(bool unindexed = false);
  // Writes a value; inside an object every other value must be a String,
  // which becomes the next key.
  Result<void> AddValue(const Value& v);
  // The same as AddValue with NewStringValue, NewIntValue, NewUIntValue,
  // NewDoubleValue, NewBoolValue and NullValue, without building a Value
  // (the JSON parser and record encoders write through these).
  // (Inline: the parser and the record encoders call them per value.)
  Result<void> AddString(std::string_view v) {
    (void)Place(true);  // a string is welcome everywhere
    AppendString(v);
    return {};
  }
  Result<void> AddInt(std::int64_t v) {
    if (!Place(false)) return KeyMustBeString();
    AppendInt(v);
    return {};
  }
  Result<void> AddUInt(std::uint64_t v) {
    if (!Place(false)) return KeyMustBeString();
    AppendUInt(v);
    return {};
  }
  Result<void> AddDouble(double v) {
    if (!Place(false)) return KeyMustBeString();
    AppendDouble(v);
    return {};
  }
  Result<void> AddBool(bool v) {
    if (!Place(false)) return KeyMustBeString();
    Put(v ? 0x1a : 0x19);
    return {};
  }
  Result<void> AddNull() {
    if (!Place(false)) return KeyMustBeString();
    Put(0x18);
    return {};
  }
  // Writes an object member's key (the innermost open value must be an
  // object with no key pending).
  Result<void> AddKey(std::string_view key) {
    if (stack_.empty() || !InObject() || key_written_) return KeyRefused();
    ReportAdd();
    AppendString(key);
    key_written_ = true;
    return {};
  }
  // Closes the innermost open array or object.
  Result<void> Close();

  // The bytes written so far; BuilderNotClosedError while a value is open.
  // The views stay valid until the builder is next changed or destroyed.
  Result<std::span<const std::uint8_t>> Bytes() const;
  // The first value written; an empty Slice when nothing was written.
  Result<trenbin::Slice> Slice() const;
  // Hands the bytes over and leaves the builder empty.
  Result<std::vector<std::uint8_t>> Release();
  // Writes all bytes in one write; the count the writer reports.
  Result<std::int64_t> WriteTo(Writer& w) const;
  // Drops the bytes and everything open; options stay.
  void Clear();

  bool IsClosed() const { return stack_.empty(); }
  std::size_t Depth() const { return stack_.size(); }

 private:
  // An open array or object: where its head is, and where its members'
  // offsets start in index_.
  struct Open {
    std::uint64_t start;
    std::size_t base;
  };

  Result<void> Set(const Value& v);
  // What AddValue does before writing a value of type vt: count it as a
  // member, and inside an object take a String as the next key.
  [[gnu::always_inline]] bool Place(bool is_string) {
    if (stack_.empty()) return true;
    if (key_written_) {
      key_written_ = false;  // the value of the key just written
      return true;
    }
    const bool in_object = InObject();
    if (in_object && !is_string) return false;
    ReportAdd();
    key_written_ = in_object;
    return true;
  }
  static Result<void> KeyMustBeString();
  Result<void> KeyRefused() const;
  static void StoreLE8(std::uint8_t* p, std::uint64_t v) {
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(p, &v, 8);
    } else {
      for (int i = 0; i < 8; ++i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
    }
  }
  void AppendDouble(double v) {
    std::uint8_t* p = Room(9);
    p[0] = 0x1b;
    StoreLE8(p + 1, std::bit_cast<std::uint64_t>(v));
    len_ += 9;
  }
  Result<void> OpenCompound(std::uint8_t head);
  void PushCompound(std::uint8_t head);
  void ReportAdd() { index_.push_back(len_ - stack_.back().start); }
  // Room for n more bytes at the end; the pointer to the first of them.
  std::uint8_t* Room(std::size_t n) {
    if (n > buf_.size() - len_) Grow(n);
    return buf_.data() + len_;
  }
  void Put(std::uint8_t b) {
    *Room(1) = b;
    ++len_;
  }
  void Grow(std::size_t extra);
  // Appends a head of head_len bytes and n bytes from p, which may lie in
  // the builder's own buffer.
  void AppendBytes(const std::uint8_t* head, std::size_t head_len, const std::uint8_t* p, std::size_t n);
  // The smallest form: SmallInt, else the fewest bytes that hold v.
  void AppendUInt(std::uint64_t v) {
    std::uint8_t* p = Room(9);
    if (v <= 9) {
      p[0] = static_cast<std::uint8_t>(0x30 + v);
      ++len_;
      return;
    }
    const int n = (64 - std::countl_zero(v) + 7) / 8;
    p[0] = static_cast<std::uint8_t>(0x27 + n);
    StoreLE8(p + 1, v);
    len_ += 1 + n;
  }
  void AppendInt(std::int64_t v) {
    std::uint8_t* p = Room(9);
    if (v >= -6 && v <= 9) {
      p[0] = static_cast<std::uint8_t>(v >= 0 ? 0x30 + v : 0x40 + v);
      ++len_;
      return;
    }
    // The fewest bytes whose two's complement holds v.
    const std::uint64_t m = v >= 0 ? static_cast<std::uint64_t>(v) : ~static_cast<std::uint64_t>(v);
    const int n = std::min(8, (64 - std::countl_zero(m)) / 8 + 1);
    p[0] = static_cast<std::uint8_t>(0x1f + n);
    StoreLE8(p + 1, static_cast<std::uint64_t>(v));
    len_ += 1 + n;
  }
  void AppendString(std::string_view s) {
    const auto src = reinterpret_cast<std::uintptr_t>(s.data());
    const auto own = reinterpret_cast<std::uintptr_t>(buf_.data());
    if (s.size() <= 16 && src - own >= buf_.size()) {
      // The short text that is not the builder's own: head and bytes at once.
      std::uint8_t* p = Room(17);
      p[0] = static_cast<std::uint8_t>(0x40 + s.size());
      internal::CopyBytes(p + 1, s.data(), s.size());
      len_ += 1 + s.size();
      return;
    }
    AppendLongString(s);
  }
  void AppendLongString(std::string_view s);
  bool CloseCompact(std::uint64_t t, std::uint64_t n, bool is_array);
  void CloseArray(std::uint64_t t, std::uint64_t* offsets, std::uint64_t n);
  Result<void> CloseObject(std::uint64_t t, std::uint64_t* offsets, std::uint64_t n);
  void SortObjectIndex(std::uint64_t t, std::uint64_t* offsets, std::uint64_t n);
  bool HasDuplicateKeys(std::uint64_t t, const std::uint64_t* offsets, std::uint64_t n) const;
  std::string_view KeyBytesAt(std::uint64_t pos) const;
  bool InObject() const {
    const std::uint8_t h = buf_[stack_.back().start];
    return h == 0x0b || h == 0x14;
  }

  BuilderOptions options_;
  // The bytes: [0, len_) are written, the rest is room (zeroed once, when
  // the buffer grows, so appending never clears bytes one value at a time).
  std::vector<std::uint8_t> buf_;
  std::size_t len_ = 0;
  std::vector<Open> stack_;
  // The offsets of the members of every open value, innermost last.
  std::vector<std::uint64_t> index_;
  // Scratch for sorting an object's index.
  std::vector<std::pair<std::uint64_t, std::string_view>> sort_;
  bool key_written_ = false;
};

}  // namespace vivodareze::trenbin
