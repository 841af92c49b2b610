/*
 * Reads binary values in place: a Slice is a view of bytes whose first one, the head, gives the
 * type and tells how to find the size. ByteSize takes the size from DeclaredSize and holds it
 * against the view. For arrays and objects SliceAccess::Read turns head, length and count into a
 * layout, from which Length, At, the key lookup and the iterators find members. A member's view
 * runs on to the end of the members' area, which lets Next step from a key to its value. Integer
 * keys become text through a translator, by default one shared by the process.
 */
#include "trenbin/slice.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "platform/digest/digest.h"
#include "trenbin/format_internal.h"

namespace vivodareze::trenbin {

using internal::ReadLE;
using internal::ReadVarint;

namespace internal {

// Works out the size from the head and its length field alone and does not compare it with avail;
// ByteSize does that. avail bounds the reading of the length field itself.
Result<std::uint64_t> DeclaredSize(const std::uint8_t* p, std::size_t avail) {
  if (avail == 0) return 1;
  const std::uint8_t h = p[0];
  if (const std::uint8_t fixed = FixedTypeLength(h); fixed != 0) return fixed;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (h == 0x13 || h == 0x14) {
    std::uint64_t total = 0;
    const int l = ReadVarint(p + 1, avail - 1, &total);
    if (l == 0) return Failure(CorruptValueError);
    // head, length varint and at least one byte of the member count
    if (total < static_cast<std::uint64_t>(l) + 2) return Failure(CorruptValueError);
    return total;
  }
  if (h >= 0x02 && h <= 0x12) {
    const int w = WidthOfHead(h);
    if (avail < static_cast<std::size_t>(1 + w)) return Failure(CorruptValueError);
    const std::uint64_t total = ReadLE(p + 1, w);
    std::uint64_t min = 0;
    if (h <= 0x05) {
      min = 1 + w + 1;  // header and one member of one byte
    } else {
      // Width 8 keeps its count in the last 8 bytes, so the least is 1 + 8 + 8 = 17; narrower ones
      // have it next to the length, giving 3 for width 1. SliceAccess::Read subtracts header and
      // trailer from the total without a check and needs this minimum.
      min = w == 8 ? 1 + 8 + 8 : 1 + 2 * w;  // header with the count
    }
    if (total < min) return Failure(CorruptValueError);
    return total;
  }
  const int n = LengthFieldBytes(h);
  // 0x15, 0x16, 0xcf, 0xd7, 0xd8-0xef: no size rule.
  if (n == 0) return Failure(InternalError);
  if (avail < static_cast<std::size_t>(1 + n)) return Failure(CorruptValueError);
  const std::uint64_t len = ReadLE(p + 1, n);
  // Without this test a huge length would wrap around and come out as a small size that fits the
  // view.
  if (len > kMax - (1 + n)) return Failure(CorruptValueError);
  return len + 1 + n;
}

// Tells whether DeclaredSize has enough bytes to work with, not whether the value is complete or
// valid. A head with no size rule counts as complete after one byte; the error then comes from
// DeclaredSize.
bool HeaderComplete(const std::uint8_t* p, std::size_t avail) {
  if (avail == 0) return false;
  const std::uint8_t h = p[0];
  if (FixedTypeLength(h) != 0) return true;
  if (h == 0x13 || h == 0x14) {
    std::uint64_t ignored = 0;
    return ReadVarint(p + 1, avail - 1, &ignored) != 0;
  }
  const std::size_t n = h >= 0x02 && h <= 0x12 ? WidthOfHead(h) : LengthFieldBytes(h);
  return avail >= 1 + n;
}

}  // namespace internal

// Reads the layout of arrays and objects; shared by Length, member access,
// lookup and the iterators.
struct SliceAccess {
  using Layout = internal::CompoundLayout;

  // No owner is passed on, so the bytes must be kept alive by whoever holds s. from must not
  // exceed end, as the difference is unsigned.
  static Slice Sub(const Slice& s, std::uint64_t from, std::uint64_t end) {
    return Slice(s.data_ + from, static_cast<std::size_t>(end - from));
  }

  // First-member rule: the first of offsets 2, 3, 5 not below the smallest
  // member offset that holds a non-zero byte, else 9.
  static Result<std::uint64_t> FindDataOffset(const Slice& s, std::uint64_t limit) {
    const std::uint8_t m = FirstSubOffsetOfHead(s.head());
    for (std::uint64_t o : {2, 3, 5}) {
      // Zero bytes after the header are taken as padding, so a non-zero one marks the start: in 02
      // 05 31 32 33 that is offset 2.
      if (o >= m && o < limit && s.data_[o] != 0) return o;
    }
    if (limit <= 9) return Failure(CorruptValueError);
    return 9;
  }

  static Result<Layout> Read(const Slice& s) {
    Layout l;
    l.head = s.head();
    if (l.head == 0x01 || l.head == 0x0a) {
      l.total = 1;
      return l;
    }
    auto size = s.ByteSize();
    if (!size) return Failure(size.error());
    l.total = *size;
    if (l.head == 0x13 || l.head == 0x14) {
      std::uint64_t ignored = 0;
      const int lv = ReadVarint(s.data_ + 1, l.total - 1, &ignored);
      l.data_start = 1 + lv;
      // The count is a varint stored backwards at the very end.
      std::uint64_t count = 0;
      int shift = 0;
      // Goes from the last byte towards the front, low 7 bits first. A count of 300 ends in 02 ac:
      // ac gives 44 and says go on, 02 adds 2 * 128. The byte where the count starts becomes
      // data_end, so 13 06 31 32 33 03 has its members at 2 to 4.
      std::uint64_t pos = l.total - 1;
      while (true) {
        if (pos < l.data_start) return Failure(CorruptValueError);
        const std::uint8_t b = s.data_[pos];
        // Shifting a 64-bit value by 64 or more is undefined, so groups beyond that are skipped.
        if (shift < 64) count |= static_cast<std::uint64_t>(b & 0x7f) << shift;
        shift += 7;
        if ((b & 0x80) == 0) break;
        --pos;
      }
      l.data_end = pos;
      l.count = count;
      // Every member takes at least one byte (a key and a value two).
      const std::uint64_t per = l.head == 0x14 ? 2 : 1;
      // Bounds the count by the space there is, so a damaged count cannot decide how long loops
      // over the members run.
      if (l.count > (l.data_end - l.data_start) / per) return Failure(CorruptValueError);
      return l;
    }
    l.w = WidthOfHead(l.head);
    if (l.head <= 0x05) {
      auto first = FindDataOffset(s, l.total);
      if (!first) return Failure(first.error());
      l.data_start = *first;
      l.data_end = l.total;
      // These arrays have no index table: the members are of one size, and the first one's size
      // gives the count, as in (5 - 2) / 1 = 3 for [1,2,3].
      auto member = Sub(s, l.data_start, l.total).ByteSize();
      if (!member) return Failure(member.error());
      if (*member == 0) return Failure(InternalError);
      l.member_size = *member;
      l.count = (l.total - l.data_start) / l.member_size;
      return l;
    }
    const std::uint64_t header = l.w == 8 ? 9 : 1 + 2 * static_cast<std::uint64_t>(l.w);
    const std::uint64_t trailer = l.w == 8 ? 8 : 0;
    l.count = l.w == 8 ? ReadLE(s.data_ + l.total - 8, 8) : ReadLE(s.data_ + 1 + l.w, l.w);
    // Divides where count times width could overflow. Passing it means the table cannot begin
    // inside the header.
    if (l.count > (l.total - header - trailer) / static_cast<std::uint64_t>(l.w)) {
      return Failure(CorruptValueError);
    }
    // In 0b 0b 02 41 62 31 41 61 32 06 03 the total is 11, the width 1 and the count 2, so the
    // table starts at 9.
    l.table = l.total - trailer - l.count * l.w;
    l.data_end = l.table;
    // data_start is filled in for a single member here, and MemberOffset then uses it in place of
    // the table entry. With more members it is not filled in, so callers must not rely on it.
    if (l.count == 1) {
      auto first = FindDataOffset(s, l.table);
      if (!first) return Failure(first.error());
      l.data_start = *first;
    }
    return l;
  }

  // Offset of member i (for an object: of its key).
  static Result<std::uint64_t> MemberOffset(const Slice& s, const Layout& l, ValueLength i) {
    if (i >= l.count) return Failure(IndexOutOfBoundsError);
    if (l.head == 0x13 || l.head == 0x14) {
      // Compact values have no table, so this walks from the first member, two values per step for
      // an object; the cost grows with i. The view ends at data_end, which keeps a member from
      // reaching into the count.
      std::uint64_t off = l.data_start;
      const int per = l.head == 0x14 ? 2 : 1;
      for (ValueLength k = 0; k < i; ++k) {
        for (int j = 0; j < per; ++j) {
          if (off >= l.data_end) return Failure(CorruptValueError);
          auto size = Sub(s, off, l.data_end).ByteSize();
          if (!size) return Failure(size.error());
          off += *size;
        }
      }
      if (off >= l.data_end) return Failure(CorruptValueError);
      return off;
    }
    if (l.head <= 0x05) return l.data_start + i * l.member_size;
    if (l.count == 1) return l.data_start;
    // For a sorted object the table gives the order by key and not the order in memory: with 06 03
    // member 0 is at offset 6.
    const std::uint64_t entry = ReadLE(s.data_ + l.table + i * l.w, l.w);
    if (entry < FirstSubOffsetOfHead(l.head) || entry >= l.table) return Failure(CorruptValueError);
    return entry;
  }

  // The view starts at the member but ends at data_end, so it may hold later members too. Key and
  // value lookups call Next on it and need those bytes.
  static Result<Slice> Member(const Slice& s, const Layout& l, ValueLength i) {
    auto off = MemberOffset(s, l, i);
    if (!off) return Failure(off.error());
    return Sub(s, *off, l.data_end);
  }

  static Slice Owned(std::string bytes) {
    // The bytes go to the heap before data() is taken, because a short std::string keeps its
    // characters inside the object and a later move would change their address. The slice holds
    // the owner and so keeps them alive.
    auto owner = std::make_shared<const std::string>(std::move(bytes));
    return Slice(reinterpret_cast<const std::uint8_t*>(owner->data()), owner->size(), owner);
  }
};

namespace internal {

Result<CompoundLayout> ReadLayout(const Slice& s) {
  auto l = SliceAccess::Read(s);
  if (!l) return Failure(WithStackHook(l.error()));
  return *l;
}

Result<std::uint64_t> MemberOffset(const Slice& s, const CompoundLayout& l, ValueLength i) {
  auto off = SliceAccess::MemberOffset(s, l, i);
  if (!off) return Failure(WithStackHook(off.error()));
  return *off;
}

}  // namespace internal

namespace {

std::atomic<const AttributeIDTranslator*>& TranslatorSlot();

class SorvelAttributeIDTranslator : public AttributeIDTranslator {
 public:
  std::string IDToString(std::uint64_t id) const override {
    switch (id) {
      case 1: return "_key";
      case 2: return "_rev";
      case 3: return "_id";
      case 4: return "_from";
      case 5: return "_to";
      default: return std::to_string(id);
    }
  }
};

const SorvelAttributeIDTranslator kSorvelTranslator;

// Stands for "no translator" where a null pointer means the process's.
class NoTranslator : public AttributeIDTranslator {
 public:
  std::string IDToString(std::uint64_t) const override { return {}; }
};
const NoTranslator kNoTranslator;

std::atomic<const AttributeIDTranslator*>& TranslatorSlot() {
  static std::atomic<const AttributeIDTranslator*> slot{&kSorvelTranslator};
  return slot;
}

Error TypeError(std::string_view message) { return WithStackHook(InvalidType(std::string(message))); }

// Whether a key is an integer key id, and which.
bool KeyId(const Slice& key, std::uint64_t* id, Error* err) {
  // False has two meanings: err set for an id that could not be read, err empty for a key of a
  // type that is no id. KeyText tells them apart. Heads 0x30 to 0x39 hold the id in the head
  // itself, so 0x31 is 1.
  const std::uint8_t h = key.head();
  if (h >= 0x30 && h <= 0x39) {
    *id = h - 0x30;
    return true;
  }
  if (key.IsSmallInt()) {
    *id = 0;
    return true;
  }
  if (key.IsUInt()) {
    auto v = key.GetUInt();
    if (!v) {
      *err = v.error();
      return false;
    }
    *id = *v;
    return true;
  }
  return false;
}

}  // namespace

// Hands back the earlier translator so that a caller can restore it. The slot does not own the
// object, which must live as long as keys may be translated through it. Null is allowed and makes
// KeyText fail for integer keys when no translator is passed in.
const AttributeIDTranslator* SetAttributeTranslator(const AttributeIDTranslator* translator) {
  return TranslatorSlot().exchange(translator);
}

const AttributeIDTranslator* DefaultAttributeTranslator() { return &kSorvelTranslator; }

const AttributeIDTranslator* NoAttributeTranslator() { return &kNoTranslator; }

std::string EncodeString(std::string_view text) {
  std::string out;
  // Heads 0x40 to 0xbe carry the length, so "x" becomes 41 78 and 126 bytes give 0xbe. 0xbf is
  // left for the long form with 8 length bytes.
  if (text.size() <= 126) {
    out.reserve(1 + text.size());
    out.push_back(static_cast<char>(0x40 + text.size()));
  } else {
    out.resize(9);
    out[0] = static_cast<char>(0xbf);
    internal::WriteLE(reinterpret_cast<std::uint8_t*>(out.data() + 1), text.size(), 8);
  }
  out.append(text);
  return out;
}

// The view points into the key's bytes for a string key and into storage for an integer one, so
// both must outlive it, and reusing storage for another key ends it.
Result<std::string_view> KeyText(const Slice& key, std::string& storage, const AttributeIDTranslator* translator) {
  if (key.IsString()) return key.GetStringUTF8();
  std::uint64_t id = 0;
  Error err;
  if (!KeyId(key, &id, &err)) {
    if (err) return Failure(err);
    return Failure(TypeError("Cannot translate key of this type"));
  }
  // A null argument means the translator of the process. The acquire load makes what was written
  // to the object before it was installed visible here.
  const AttributeIDTranslator* t =
      translator != nullptr ? translator : TranslatorSlot().load(std::memory_order_acquire);
  if (t == nullptr || t == &kNoTranslator) return Failure(WithStackHook(NeedAttributeTranslatorError));
  storage = t->IDToString(id);
  return std::string_view(storage);
}

// ---- types ----

Result<void> Slice::AssertType(ValueType t) const {
  if (Type() == t) return Ok();
  return Failure(WithStackHook(InvalidType(
      fmt::format("expected type '{}', got '{}'", trenbin::String(t), trenbin::String(Type())))));
}

Result<void> Slice::AssertTypeAny(std::initializer_list<ValueType> types) const {
  const ValueType actual = Type();
  std::string names;
  for (ValueType t : types) {
    if (t == actual) return Ok();
    if (!names.empty()) names += ' ';
    names += '"';
    names += trenbin::String(t);
    names += '"';
  }
  return Failure(WithStackHook(
      InvalidType(fmt::format("expected types '[{}]', got '{}'", names, trenbin::String(actual)))));
}

// ---- size ----

Result<ValueLength> Slice::ByteSize() const {
  if (size_ == 0) return 1;
  auto size = internal::DeclaredSize(data_, size_);
  if (!size) return Failure(WithStackHook(size.error()));
  if (*size > size_) return Failure(WithStackHook(CorruptValueError));
  return *size;
}

Result<Slice> Slice::Next() const {
  auto size = ByteSize();
  if (!size) return Failure(size.error());
  if (*size >= size_) return Slice();
  return Slice(data_ + *size, size_ - *size);
}

std::string Slice::String() const {
  return digest::Hex(std::string_view(reinterpret_cast<const char*>(data_), size_));
}

// ---- scalars ----

Result<bool> Slice::GetBool() const {
  VZ_TRY(AssertType(ValueType::Bool));
  return head() == 0x1a;
}

Result<double> Slice::GetDouble() const {
  VZ_TRY(AssertType(ValueType::Double));
  VZ_TRY(ByteSize());
  return std::bit_cast<double>(ReadLE(data_ + 1, 8));
}

namespace {

// The value of an integer as its 64-bit pattern, and whether it is signed.
Result<std::uint64_t> IntegerBits(const Slice& s, bool* is_signed) {
  VZ_TRY(s.ByteSize());
  const std::uint8_t h = s.head();
  if (h >= 0x30 && h <= 0x39) {
    *is_signed = true;
    return static_cast<std::uint64_t>(h - 0x30);
  }
  if (h >= 0x3a && h <= 0x3f) {
    *is_signed = true;
    // Heads 0x3a to 0x3f are -6 to -1: 0x3d - 0x40 = -3.
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(h) - 0x40);
  }
  if (h >= 0x20 && h <= 0x27) {
    *is_signed = true;
    const int n = h - 0x1f;
    std::uint64_t u = ReadLE(s.data() + 1, n);
    // For 20 f9, u is 0xf9 with its top bit set; filling the upper 56 bits makes it -7. Eight
    // bytes need no filling, and a shift by 64 would be undefined.
    if (n < 8 && (u >> (8 * n - 1)) != 0) u |= ~std::uint64_t{0} << (8 * n);  // sign-extend
    return u;
  }
  *is_signed = false;
  return ReadLE(s.data() + 1, h - 0x27);
}

}  // namespace

Result<std::int64_t> Slice::GetInt() const {
  if (!IsInteger()) return Failure(TypeError("Expecting type Int"));
  bool is_signed = false;
  auto bits = IntegerBits(*this, &is_signed);
  if (!bits) return Failure(bits.error());
  if (!is_signed && *bits > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return Failure(WithStackHook(NumberOutOfRangeError));
  }
  return static_cast<std::int64_t>(*bits);
}

Result<std::uint64_t> Slice::GetUInt() const {
  if (!IsInteger()) return Failure(TypeError("Expecting type UInt"));
  bool is_signed = false;
  auto bits = IntegerBits(*this, &is_signed);
  if (!bits) return Failure(bits.error());
  if (is_signed && static_cast<std::int64_t>(*bits) < 0) return Failure(WithStackHook(NumberOutOfRangeError));
  return *bits;
}

Result<std::int64_t> Slice::GetSmallInt() const {
  if (!IsInteger()) return Failure(TypeError("Expecting type SmallInt"));
  return GetInt();
}

Result<UTCTime> Slice::GetUTCDate() const {
  if (!IsUTCDate()) return Failure(TypeError("Expecting type UTCDate"));
  VZ_TRY(ByteSize());
  const auto ms = static_cast<std::int64_t>(ReadLE(data_ + 1, 8));
  return UTCTime(std::chrono::milliseconds(ms));
}

Result<std::string_view> Slice::GetStringUTF8() const {
  if (!IsString()) return Failure(TypeError("Expecting type String"));
  auto size = ByteSize();
  if (!size) return Failure(size.error());
  // Skips the head, plus the 8 length bytes of the long form. The result is a view into the
  // slice's bytes and is not checked for UTF-8.
  const std::size_t offset = head() == 0xbf ? 9 : 1;
  return std::string_view(reinterpret_cast<const char*>(data_ + offset), *size - offset);
}

Result<std::string> Slice::GetString() const {
  auto s = GetStringUTF8();
  if (!s) return Failure(s.error());
  return std::string(*s);
}

Result<ValueLength> Slice::GetStringLength() const {
  auto s = GetStringUTF8();
  if (!s) return Failure(s.error());
  return s->size();
}

Result<int> Slice::CompareString(std::string_view value) const {
  auto s = GetStringUTF8();
  if (!s) return Failure(s.error());
  const int c = s->compare(value);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

Result<bool> Slice::IsEqualString(std::string_view value) const {
  auto s = GetStringUTF8();
  if (!s) return Failure(s.error());
  return *s == value;
}

Result<std::span<const std::uint8_t>> Slice::GetBinary() const {
  if (!IsBinary()) return Failure(TypeError("Expecting type Binary"));
  auto size = ByteSize();
  if (!size) return Failure(size.error());
  // Head 0xc0 has one length byte, so its data starts at 2; each higher head adds one.
  const std::size_t offset = 1 + (head() - 0xbf);
  return std::span<const std::uint8_t>(data_ + offset, *size - offset);
}

Result<ValueLength> Slice::GetBinaryLength() const {
  auto b = GetBinary();
  if (!b) return Failure(b.error());
  return b->size();
}

// ---- members ----

Result<ValueLength> Slice::Length() const {
  if (!IsArray() && !IsObject()) return Failure(TypeError("Expecting type Array or Object"));
  auto l = SliceAccess::Read(*this);
  if (!l) return Failure(WithStackHook(l.error()));
  return l->count;
}

Result<Slice> Slice::At(ValueLength index) const {
  if (!IsArray()) return Failure(TypeError("Expecting type Array"));
  auto l = SliceAccess::Read(*this);
  if (!l) return Failure(WithStackHook(l.error()));
  auto m = SliceAccess::Member(*this, *l, index);
  if (!m) return Failure(WithStackHook(m.error()));
  return *m;
}

namespace {

Result<Slice> TranslateKey(const Slice& key, const AttributeIDTranslator* translator) {
  std::string storage;
  auto text = KeyText(key, storage, translator);
  if (!text) return Failure(text.error());
  if (key.IsString()) return key;
  if (text->empty()) return Slice();
  // The text lives in the local storage, so the new string gets bytes of its own.
  return SliceAccess::Owned(EncodeString(*text));
}

}  // namespace

Result<Slice> Slice::KeyAt(ValueLength index, bool translate, const AttributeIDTranslator* translator) const {
  if (!IsObject()) return Failure(TypeError("Expecting type Object"));
  auto l = SliceAccess::Read(*this);
  if (!l) return Failure(WithStackHook(l.error()));
  auto key = SliceAccess::Member(*this, *l, index);
  if (!key) return Failure(WithStackHook(key.error()));
  if (!translate) return *key;
  return TranslateKey(*key, translator);
}

Result<Slice> Slice::ValueAt(ValueLength index) const {
  if (!IsObject()) return Failure(TypeError("Expecting type Object"));
  auto l = SliceAccess::Read(*this);
  if (!l) return Failure(WithStackHook(l.error()));
  auto key = SliceAccess::Member(*this, *l, index);
  if (!key) return Failure(WithStackHook(key.error()));
  // A value lies directly behind its key, in the table form as in the compact one.
  return key->Next();
}

namespace {

// The text of an index-table key, or nothing for a key type that cannot be
// matched (which ends the lookup with None).
Result<bool> MatchableKeyText(const Slice& key, std::string& storage, std::string_view* text) {
  if (!key.IsString() && !key.IsSmallInt() && !key.IsUInt()) return false;
  auto t = KeyText(key, storage);
  if (!t) return Failure(t.error());
  *text = *t;
  return true;
}

Result<Slice> LookupOne(const Slice& s, std::string_view wanted) {
  if (!s.IsObject()) return Failure(TypeError("Expecting Object"));
  if (s.head() == 0x0a) return Slice();
  auto layout = SliceAccess::Read(s);
  if (!layout) return Failure(WithStackHook(layout.error()));
  const auto& l = *layout;
  std::string storage;
  if (l.head == 0x14) {
    // The iterator steps from pair to pair once; Member would begin again at the front for each
    // index.
    auto it = NewObjectIterator(s);
    if (!it) return Failure(it.error());
    for (; it->IsValid();) {
      auto key = it->Key(false);
      if (!key) return Failure(key.error());
      auto text = KeyText(*key, storage);
      if (!text) return Failure(text.error());
      if (*text == wanted) return it->Value();
      VZ_TRY(it->Next());
    }
    return Slice();
  }
  auto value_after = [&](const Slice& key) -> Result<Slice> { return key.Next(); };
  if (l.count == 1) {
    auto key = SliceAccess::Member(s, l, 0);
    if (!key) return Failure(WithStackHook(key.error()));
    std::string_view text;
    auto ok = MatchableKeyText(*key, storage, &text);
    if (!ok) return Failure(ok.error());
    if (*ok && text == wanted) return value_after(*key);
    return Slice();
  }
  // Halving needs the table in key order; for two or three members, or unsorted ones, the plain
  // loop below is used.
  if (l.count > 3 && s.IsSorted()) {
    std::uint64_t low = 0;
    std::uint64_t high = l.count - 1;
    while (low <= high) {
      const std::uint64_t probe = low + (high - low) / 2;
      auto key = SliceAccess::Member(s, l, probe);
      if (!key) return Failure(WithStackHook(key.error()));
      std::string_view text;
      auto ok = MatchableKeyText(*key, storage, &text);
      if (!ok) return Failure(ok.error());
      if (!*ok) return Slice();
      const int c = text.compare(wanted);
      if (c == 0) return value_after(*key);
      if (c < 0) {
        low = probe + 1;
      } else {
        // high is unsigned, so 0 - 1 would wrap to the largest value and the search would run on.
        if (probe == 0) return Slice();
        high = probe - 1;
      }
    }
    return Slice();
  }
  for (ValueLength i = 0; i < l.count; ++i) {
    auto key = SliceAccess::Member(s, l, i);
    if (!key) return Failure(WithStackHook(key.error()));
    std::string_view text;
    auto ok = MatchableKeyText(*key, storage, &text);
    if (!ok) return Failure(ok.error());
    if (!*ok) return Slice();
    if (text == wanted) return value_after(*key);
  }
  return Slice();
}

}  // namespace

Result<Slice> Slice::Get(std::span<const std::string_view> attribute_path) const {
  // Starting from the slice itself makes an empty path return it. A missing key ends the walk with
  // None, but a step into something that is not an object is an error.
  Slice current = *this;
  for (std::string_view key : attribute_path) {
    auto next = LookupOne(current, key);
    if (!next) return Failure(next.error());
    if (next->IsNone()) return Slice();
    current = *next;
  }
  return current;
}

Result<Slice> Slice::Get(std::initializer_list<std::string_view> attribute_path) const {
  return Get(std::span<const std::string_view>(attribute_path.begin(), attribute_path.size()));
}

Result<bool> Slice::HasKey(std::initializer_list<std::string_view> attribute_path) const {
  auto v = Get(attribute_path);
  if (!v) return Failure(v.error());
  return !v->IsNone();
}

// ---- iterators ----

Result<ArrayIterator> NewArrayIterator(Slice s) {
  if (!s.IsArray()) return Failure(TypeError("Expected Array slice"));
  auto l = SliceAccess::Read(s);
  if (!l) return Failure(WithStackHook(l.error()));
  ArrayIterator it;
  it.s_ = s;
  it.layout_ = *l;
  it.size_ = l->count;
  if (it.size_ > 0) {
    // Just the first member is looked up through the layout; Next then moves by byte size, so
    // going through the array stays linear.
    auto first = SliceAccess::Member(s, *l, 0);
    if (!first) return Failure(WithStackHook(first.error()));
    it.current_ = *first;
    it.has_current_ = true;
  }
  return it;
}

Result<Slice> ArrayIterator::Value() const {
  if (position_ >= size_) return Failure(WithStackHook(IndexOutOfBoundsError));
  if (has_current_) return current_;
  auto m = SliceAccess::Member(s_, layout_, position_);
  if (!m) return Failure(WithStackHook(m.error()));
  return *m;
}

Result<void> ArrayIterator::Next() {
  ++position_;
  // After the last member there is nothing to step to, and the state is cleared. Further calls
  // succeed; Value is what reports the end.
  if (has_current_ && position_ < size_) {
    auto next = current_.Next();
    if (!next) return Failure(next.error());
    current_ = *next;
  } else {
    current_ = Slice();
    has_current_ = false;
  }
  return Ok();
}

Result<ObjectIterator> NewObjectIterator(Slice s, bool allow_random_iteration) {
  if (!s.IsObject()) return Failure(TypeError("Expected Object slice"));
  auto l = SliceAccess::Read(s);
  if (!l) return Failure(WithStackHook(l.error()));
  ObjectIterator it;
  it.s_ = s;
  it.layout_ = *l;
  it.size_ = l->count;
  // With has_current_ set the pairs come in memory order; otherwise Key and Value look position_
  // up in the index table, which gives the table's order at the price of a lookup each time.
  if (it.size_ > 0 && (s.head() == 0x14 || allow_random_iteration)) {
    std::uint64_t first = 0;
    if (s.head() == 0x14 || l->count == 1) {
      first = l->data_start;
    } else {
      // Table entry 0 need not be the first pair in memory, and data_start is not filled in for
      // several members, so the first pair is searched for.
      auto off = SliceAccess::FindDataOffset(s, l->data_end);
      if (!off) return Failure(WithStackHook(off.error()));
      first = *off;
    }
    it.current_ = SliceAccess::Sub(s, first, l->data_end);
    it.has_current_ = true;
  }
  return it;
}

Result<Slice> ObjectIterator::Key(bool translate, const AttributeIDTranslator* translator) const {
  if (position_ >= size_) return Failure(WithStackHook(IndexOutOfBoundsError));
  const Slice* key = &current_;
  Slice at;
  if (!has_current_) {
    auto m = SliceAccess::Member(s_, layout_, position_);
    if (!m) return Failure(WithStackHook(m.error()));
    at = *m;
    key = &at;
  }
  if (!translate || key->IsString()) return *key;
  return TranslateKey(*key, translator);
}

Result<Slice> ObjectIterator::Value() const {
  if (position_ >= size_) return Failure(WithStackHook(IndexOutOfBoundsError));
  if (has_current_) return current_.Next();
  auto key = SliceAccess::Member(s_, layout_, position_);
  if (!key) return Failure(WithStackHook(key.error()));
  return key->Next();
}

Result<void> ObjectIterator::Next() {
  ++position_;
  if (has_current_ && position_ < size_) {
    // Two steps, over the key and then over the value, lead to the next key.
    auto value = current_.Next();
    if (!value) return Failure(value.error());
    auto next = value->Next();
    if (!next) return Failure(next.error());
    current_ = *next;
  } else {
    current_ = Slice();
    has_current_ = false;
  }
  return Ok();
}

}  // namespace vivodareze::trenbin
