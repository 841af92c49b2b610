// Slice: a read-only view of the bytes of one encoded TrenBin value, with
// its getters, member access, key lookup and iterators.
//
// Every reader treats the bytes as untrusted: a length, count or offset that
// points outside the value, or a declared size smaller than the value's own
// header, is refused with CorruptValueError; nothing is read past the bytes
// the Slice was given. Members, keys and strings are views into the same
// bytes and live as long as those bytes do. Heads 0xcf and 0xd7 are typed BCD
// but have no size rule: like the unassigned heads they are refused with
// InternalError whenever their size is needed.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/error.h"
#include "trenbin/errors.h"
#include "trenbin/value_type.h"

namespace vivodareze::trenbin {

struct DumperOptions;
class AttributeIDTranslator;

namespace internal {
// Where the members of an array or object stand; read once per value by
// the iterators.
struct CompoundLayout {
  std::uint8_t head = 0;
  std::uint64_t total = 0;
  std::uint64_t count = 0;
  std::uint64_t data_start = 0;   // first member (compact, unindexed, single member)
  std::uint64_t data_end = 0;     // end of the members' bytes
  std::uint64_t table = 0;        // start of the index table (indexed values)
  std::uint64_t member_size = 0;  // unindexed arrays
  int w = 0;
};
}  // namespace internal

// Milliseconds since 1970-01-01T00:00:00Z, as a UTCDate holds them.
using UTCTime = std::chrono::sys_time<std::chrono::milliseconds>;

class Slice {
 public:
  Slice() = default;
  Slice(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  explicit Slice(std::span<const std::uint8_t> bytes) : data_(bytes.data()), size_(bytes.size()) {}
  // A view of the bytes of a string (tests and callers holding raw bytes).
  static Slice FromString(std::string_view bytes) {
    return Slice(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  // The head byte; 0x00 for an empty Slice.
  std::uint8_t head() const { return size_ == 0 ? 0 : data_[0]; }

  // ---- types ----
  ValueType Type() const { return TypeOfHead(head()); }
  bool IsType(ValueType t) const { return Type() == t; }
  bool IsNone() const { return IsType(ValueType::None); }
  bool IsIllegal() const { return IsType(ValueType::Illegal); }
  bool IsNull() const { return IsType(ValueType::Null); }
  bool IsBool() const { return IsType(ValueType::Bool); }
  bool IsArray() const { return IsType(ValueType::Array); }
  bool IsObject() const { return IsType(ValueType::Object); }
  bool IsDouble() const { return IsType(ValueType::Double); }
  bool IsUTCDate() const { return IsType(ValueType::UTCDate); }
  bool IsExternal() const { return IsType(ValueType::External); }
  bool IsMinKey() const { return IsType(ValueType::MinKey); }
  bool IsMaxKey() const { return IsType(ValueType::MaxKey); }
  bool IsInt() const { return IsType(ValueType::Int); }
  bool IsUInt() const { return IsType(ValueType::UInt); }
  bool IsSmallInt() const { return IsType(ValueType::SmallInt); }
  bool IsString() const { return IsType(ValueType::String); }
  bool IsBinary() const { return IsType(ValueType::Binary); }
  bool IsBCD() const { return IsType(ValueType::BCD); }
  bool IsCustom() const { return IsType(ValueType::Custom); }
  bool IsTrue() const { return size_ != 0 && data_[0] == 0x1a; }
  bool IsFalse() const { return size_ != 0 && data_[0] == 0x19; }
  bool IsEmptyArray() const { return size_ != 0 && data_[0] == 0x01; }
  bool IsEmptyObject() const { return size_ != 0 && data_[0] == 0x0a; }
  bool IsInteger() const { return IsInt() || IsUInt() || IsSmallInt(); }
  bool IsNumber() const { return IsInteger() || IsDouble(); }
  bool IsSorted() const { return head() >= 0x0b && head() <= 0x0e; }

  // "expected type '<t>', got '<actual>'".
  Result<void> AssertType(ValueType t) const;
  // "expected types '["Int" "UInt"]', got '<actual>'".
  Result<void> AssertTypeAny(std::initializer_list<ValueType> types) const;

  // ---- size ----
  // Total byte size; 1 for an empty Slice.
  Result<ValueLength> ByteSize() const;
  // The bytes after this value.
  Result<Slice> Next() const;
  // Two lower-case hexadecimal digits per byte.
  std::string String() const;
  // Compact JSON text (see dumper.h).
  Result<std::string> JSONString() const;
  Result<std::string> JSONString(const DumperOptions& options) const;

  // ---- scalars ----
  Result<bool> GetBool() const;
  Result<double> GetDouble() const;
  Result<std::int64_t> GetInt() const;
  Result<std::uint64_t> GetUInt() const;
  Result<std::int64_t> GetSmallInt() const;
  Result<UTCTime> GetUTCDate() const;
  Result<std::string_view> GetStringUTF8() const;
  Result<std::string> GetString() const;
  Result<ValueLength> GetStringLength() const;
  Result<int> CompareString(std::string_view value) const;
  Result<bool> IsEqualString(std::string_view value) const;
  Result<std::span<const std::uint8_t>> GetBinary() const;
  Result<ValueLength> GetBinaryLength() const;

  // ---- members ----
  Result<ValueLength> Length() const;
  Result<Slice> At(ValueLength index) const;
  // An integer key id is translated by `translator`, or by the process's
  // translator when it is null.
  Result<Slice> KeyAt(ValueLength index, bool translate = true,
                      const AttributeIDTranslator* translator = nullptr) const;
  Result<Slice> ValueAt(ValueLength index) const;
  // The value reached by looking up each key in turn; an empty (None) Slice
  // when a key is missing.
  Result<Slice> Get(std::initializer_list<std::string_view> attribute_path) const;
  Result<Slice> Get(std::span<const std::string_view> attribute_path) const;
  Result<Slice> Get(std::string_view key) const { return Get({key}); }
  Result<bool> HasKey(std::initializer_list<std::string_view> attribute_path) const;

 private:
  friend class ObjectIterator;
  friend struct SliceAccess;
  Slice(const std::uint8_t* data, std::size_t size, std::shared_ptr<const std::string> owner)
      : data_(data), size_(size), owner_(std::move(owner)) {}

  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  // Set only on a translated key, which is a String of its own.
  std::shared_ptr<const std::string> owner_;
};

namespace internal {
// Where the members of an array or object stand (the readers' own checks
// applied), for code that walks members without an iterator.
Result<CompoundLayout> ReadLayout(const Slice& s);
// Offset of member i (for an object: of its key), checked as the readers do.
Result<std::uint64_t> MemberOffset(const Slice& s, const CompoundLayout& l, ValueLength i);
}  // namespace internal

// Turns the integer key ids of objects into texts.
class AttributeIDTranslator {
 public:
  virtual ~AttributeIDTranslator() = default;
  virtual std::string IDToString(std::uint64_t id) const = 0;
};

// The process's translator: 1 "_key", 2 "_rev", 3 "_id", 4 "_from", 5 "_to",
// any other id its decimal text. Replacing it (or setting none, which makes
// key translation fail with NeedAttributeTranslatorError) must happen before
// any value is read; it returns the previous one. Code that needs another
// translation while other threads decode passes its own translator to the
// reader instead (KeyText, ObjectIterator::Key, Slice::KeyAt,
// DumperOptions::Translator, Unmarshal), which leaves the process's alone.
const AttributeIDTranslator* SetAttributeTranslator(const AttributeIDTranslator* translator);
const AttributeIDTranslator* DefaultAttributeTranslator();
// A translator to pass to a reader that must refuse integer key ids with
// NeedAttributeTranslatorError, whatever the process's translator is.
const AttributeIDTranslator* NoAttributeTranslator();

class ArrayIterator {
 public:
  Result<Slice> Value() const;
  Result<void> Next();
  bool IsValid() const { return position_ < size_; }
  bool IsFirst() const { return position_ == 0; }
  ValueLength position() const { return position_; }
  ValueLength size() const { return size_; }

 private:
  friend Result<ArrayIterator> NewArrayIterator(Slice s);
  Slice s_;
  internal::CompoundLayout layout_;
  ValueLength position_ = 0;
  ValueLength size_ = 0;
  Slice current_;
  bool has_current_ = false;
};

class ObjectIterator {
 public:
  // An integer key id is translated by `translator`, or by the process's
  // translator when it is null.
  Result<Slice> Key(bool translate = true, const AttributeIDTranslator* translator = nullptr) const;
  Result<Slice> Value() const;
  Result<void> Next();
  bool IsValid() const { return position_ < size_; }
  bool IsFirst() const { return position_ == 0; }
  ValueLength position() const { return position_; }
  ValueLength size() const { return size_; }

 private:
  friend Result<ObjectIterator> NewObjectIterator(Slice s, bool allow_random_iteration);
  Slice s_;
  internal::CompoundLayout layout_;
  ValueLength position_ = 0;
  ValueLength size_ = 0;
  Slice current_;
  bool has_current_ = false;
};

// "Expected Array slice" when s is not an array.
Result<ArrayIterator> NewArrayIterator(Slice s);
// "Expected Object slice" when s is not an object. With
// allow_random_iteration an indexed object is walked in storage order
// instead of index order.
Result<ObjectIterator> NewObjectIterator(Slice s, bool allow_random_iteration = false);

// The text of an object key: a String key's own bytes, or the translated
// text of an integer key id (by `translator`, or by the process's translator
// when it is null). `storage` holds a translated text.
Result<std::string_view> KeyText(const Slice& key, std::string& storage,
                                 const AttributeIDTranslator* translator = nullptr);

// Encodes a text as a String value (short form up to 126 bytes).
std::string EncodeString(std::string_view text);

}  // namespace vivodareze::trenbin

namespace vivodareze::trenbin {

// An encoded value that owns its bytes (what the stream reader and the
// encoder hand out).
class OwnedSlice {
 public:
  OwnedSlice() = default;
  explicit OwnedSlice(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  // A view valid while this object lives and is not changed.
  Slice slice() const& { return Slice(bytes_.data(), bytes_.size()); }
  Slice slice() const&& = delete;
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::vector<std::uint8_t> release() && { return std::move(bytes_); }
  bool empty() const { return bytes_.empty(); }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace vivodareze::trenbin
