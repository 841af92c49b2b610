/*
 * Encodes values one after another into a growing byte buffer, where len_ marks the end of the
 * written bytes and buf_.size() the room. Opening an array or object reserves a nine-byte header
 * and pushes its start on stack_; each member then leaves its offset in index_, which for an
 * object is the offset of the key. Close takes the innermost compound, picks the narrowest layout
 * that fits, moves the body down over unused header bytes and appends the index table. The
 * finished bytes can be taken only once every compound is closed.
 */
#include "trenbin/builder.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "trenbin/format_internal.h"

namespace vivodareze::trenbin {

using internal::VarintLength;
using internal::WriteLE;

Value NullValue() { return Value{ValueType::Null, {}, false}; }
Value NewBoolValue(bool v) { return Value{ValueType::Bool, v, false}; }
Value NewDoubleValue(double v) { return Value{ValueType::Double, v, false}; }
// Integers from -6 to 9 are tagged SmallInt and the rest Int; Set sends both tags to AppendInt.
Value NewIntValue(std::int64_t v) {
  return Value{v >= -6 && v <= 9 ? ValueType::SmallInt : ValueType::Int, v, false};
}
Value NewUIntValue(std::uint64_t v) { return Value{ValueType::UInt, v, false}; }
// Holds only a view, so the caller's characters must live until the value has been added.
Value NewStringValue(std::string_view v) { return Value{ValueType::String, v, false}; }
Value NewBinaryValue(std::span<const std::uint8_t> v) { return Value{ValueType::Binary, BinaryData{v}, false}; }
Value NewUTCDateValue(std::chrono::system_clock::time_point v) { return Value{ValueType::UTCDate, v, false}; }
Value NewSliceValue(Slice s) { return Value{s.Type(), s, false}; }
Value NewTypedValue(ValueType vt, bool unindexed) { return Value{vt, {}, unindexed}; }

namespace {

bool IsArrayHead(std::uint8_t h) { return h == 0x06 || h == 0x13; }

Error Plain(const char* text) { return WithStackHook(New(text)); }

Error UnexpectedType(const char* text) { return WithStackHook(MakeError<BuilderUnexpectedTypeError>(text)); }

// Whether the data of a value is of the kind its type names.
bool DataFits(const Value& v) {
  // A Slice carries its own encoded head, so it fits whatever type the value names. The other
  // cases guard the std::get calls in Set, which would throw on a mismatch.
  if (std::holds_alternative<Slice>(v.data)) return true;
  switch (v.vt) {
    case ValueType::Bool: return std::holds_alternative<bool>(v.data);
    case ValueType::Double: return std::holds_alternative<double>(v.data);
    case ValueType::Int:
    case ValueType::SmallInt: return std::holds_alternative<std::int64_t>(v.data);
    case ValueType::UInt: return std::holds_alternative<std::uint64_t>(v.data);
    case ValueType::String: return std::holds_alternative<std::string_view>(v.data);
    case ValueType::Binary: return std::holds_alternative<BinaryData>(v.data);
    case ValueType::UTCDate: return std::holds_alternative<std::chrono::system_clock::time_point>(v.data);
    default: return true;
  }
}

}  // namespace

namespace {

// Moves n bytes from src down to dst (dst < src, ranges may overlap): the
// body of a small value when its header shrinks. Sixteen bytes at a time
// from the front, each chunk read before it is written, so the bytes not
// yet moved are never overwritten.
void MoveDown(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  if (n > 256) {
    std::memmove(dst, src, n);
    return;
  }
  std::size_t i = 0;
  for (; n - i >= 16; i += 16) {
    std::uint8_t chunk[16];
    std::memcpy(chunk, src + i, 16);
    std::memcpy(dst + i, chunk, 16);
  }
  for (; i < n; ++i) dst[i] = src[i];
}

}  // namespace

// Adds the needed size again as slack, but at least 128 bytes and at most 1 MiB: a need of 100
// gives 228, a need of 3 MiB gives 4 MiB.
void Builder::Grow(std::size_t extra) {
  const std::size_t need = len_ + extra;
  buf_.resize(need + std::clamp<std::size_t>(need, 128, 1 << 20));
}

void Builder::AppendBytes(const std::uint8_t* head, std::size_t head_len, const std::uint8_t* p, std::size_t n) {
  const auto src = reinterpret_cast<std::uintptr_t>(p);
  const auto own = reinterpret_cast<std::uintptr_t>(buf_.data());
  // Bytes of this builder (a value copied from what it already holds) move
  // when the buffer grows: found again by their offset.
  const bool inside = n != 0 && src - own < buf_.size();
  // Taken before Room, which may move the buffer and leave p dangling. The subtraction is
  // unsigned, so an address below the buffer wraps to a huge number and the one comparison above
  // covers both ends.
  const std::size_t at = src - own;
  std::uint8_t* to = Room(head_len + n);
  if (head_len == 1) {
    to[0] = head[0];
  } else if (head_len != 0) {
    std::memcpy(to, head, head_len);
  }
  if (inside) {
    std::memmove(to + head_len, buf_.data() + at, n);
  } else {
    internal::CopyBytes(to + head_len, p, n);
  }
  len_ += head_len + n;
}

void Builder::PushCompound(std::uint8_t head) {
  // Remembers where the compound starts and how many index entries belong to its parents; entries
  // past that count are its own members.
  stack_.push_back({len_, index_.size()});
  std::uint8_t* p = Room(9);
  p[0] = head;
  // The zeros matter beyond the placeholder length: with 2-byte or 4-byte fields the body stays at
  // offset 9, and the header bytes not filled by length and count remain as zero padding.
  std::memset(p + 1, 0, 8);
  len_ += 9;
}

Result<void> Builder::OpenCompound(std::uint8_t head) {
  if (!stack_.empty()) {
    // A pending key means the new compound is that key's value, and the key's offset is already in
    // the index. Without one, only an array can take it, as an object needs a key first.
    if (key_written_) {
      key_written_ = false;
    } else {
      if (!IsArrayHead(buf_[stack_.back().start])) return Failure(WithStackHook(BuilderNeedOpenArrayError));
      ReportAdd();
    }
  }
  PushCompound(head);
  return Ok();
}

Result<void> Builder::OpenArray(bool unindexed) { return OpenCompound(unindexed ? 0x13 : 0x06); }
Result<void> Builder::OpenObject(bool unindexed) { return OpenCompound(unindexed ? 0x14 : 0x0b); }

Result<void> Builder::AddValue(const Value& v) {
  bool reported = false;
  bool set_key = false;
  if (!stack_.empty()) {
    if (!key_written_) {
      // Must run before Set, while the end of the buffer is still the start of the new member. If
      // Set then opens a nested compound, this entry also falls below the nested one's base and
      // stays with the parent.
      ReportAdd();
      reported = true;
    }
    if (InObject()) {
      if (key_written_) {
        key_written_ = false;
      } else if (v.vt != ValueType::String) {
        // Takes back the entry just reported, so the refused key does not count as a member when
        // the object is closed.
        index_.pop_back();
        return Failure(WithStackHook(BuilderKeyMustBeStringError));
      } else {
        key_written_ = true;
        set_key = true;
      }
    }
  }
  auto r = Set(v);
  if (!r) {
    if (reported) index_.pop_back();
    if (set_key) key_written_ = false;
  }
  return r;
}

Result<void> Builder::KeyMustBeString() { return Failure(WithStackHook(BuilderKeyMustBeStringError)); }

// Picks the error for a key that could not be written: either no object is innermost, or its last
// key still waits for a value.
Result<void> Builder::KeyRefused() const {
  if (stack_.empty() || !InObject()) return Failure(WithStackHook(BuilderNeedOpenObjectError));
  return Failure(WithStackHook(BuilderKeyAlreadyWrittenError));
}

void Builder::AppendLongString(std::string_view s) {
  std::uint8_t head[9];
  std::size_t head_len = 1;
  // Up to 126 bytes the length sits in the head: 5 gives 0x45 and 126 gives 0xbe. From 127 on,
  // 0xbf is followed by an eight-byte length. KeyBytesAt reads both forms back and must change
  // along with this.
  if (s.size() <= 126) {
    head[0] = static_cast<std::uint8_t>(0x40 + s.size());
  } else {
    head[0] = 0xbf;
    WriteLE(head + 1, s.size(), 8);
    head_len = 9;
  }
  AppendBytes(head, head_len, reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

Result<void> Builder::Set(const Value& v) {
  if (!DataFits(v)) return Failure(UnexpectedType("Value data does not match its type"));
  if (const auto* s = std::get_if<trenbin::Slice>(&v.data)) {
    switch (v.vt) {
      case ValueType::None: return Failure(UnexpectedType("Cannot set a ValueType::None"));
      case ValueType::External: return Failure(Plain("External not supported"));
      case ValueType::Custom: return Failure(Plain("Cannot set a ValueType::Custom with this method"));
      default: break;
    }
    auto size = s->ByteSize();
    if (!size) return Failure(size.error());
    // The slice is already encoded and is copied unchanged, without a new head. It may point into
    // this very builder; AppendBytes allows for that.
    AppendBytes(nullptr, 0, s->data(), *size);
    return Ok();
  }
  switch (v.vt) {
    case ValueType::None: return Failure(UnexpectedType("Cannot set a ValueType::None"));
    case ValueType::Illegal: Put(0x17); return Ok();
    case ValueType::Null: Put(0x18); return Ok();
    case ValueType::Bool: Put(std::get<bool>(v.data) ? 0x1a : 0x19); return Ok();
    case ValueType::Array: PushCompound(v.unindexed ? 0x13 : 0x06); return Ok();
    case ValueType::Object: PushCompound(v.unindexed ? 0x14 : 0x0b); return Ok();
    case ValueType::Double: AppendDouble(std::get<double>(v.data)); return Ok();
    case ValueType::UTCDate: {
      const auto tp = std::get<std::chrono::system_clock::time_point>(v.data);
      // Floor rounds towards the past also before 1970, where a plain cast would round towards
      // zero: 1.5 ms before the epoch becomes -2, not -1.
      const auto ms = std::chrono::floor<std::chrono::milliseconds>(tp).time_since_epoch().count();
      std::uint8_t* p = Room(9);
      p[0] = 0x1c;
      StoreLE8(p + 1, static_cast<std::uint64_t>(ms));
      len_ += 9;
      return Ok();
    }
    case ValueType::External: return Failure(Plain("External not supported"));
    case ValueType::MinKey: Put(0x1e); return Ok();
    case ValueType::MaxKey: Put(0x1f); return Ok();
    case ValueType::Int:
    case ValueType::SmallInt: AppendInt(std::get<std::int64_t>(v.data)); return Ok();
    case ValueType::UInt: AppendUInt(std::get<std::uint64_t>(v.data)); return Ok();
    case ValueType::String: AppendString(std::get<std::string_view>(v.data)); return Ok();
    case ValueType::Binary: {
      const auto bytes = std::get<BinaryData>(v.data).bytes;
      const std::uint64_t len = bytes.size();
      // The fewest bytes that hold the length, with one for an empty value. For 300 there are 55
      // leading zero bits, so (9 + 7) / 8 = 2: head 0xc1, then the length as 2c 01.
      const int k = len == 0 ? 1 : (64 - std::countl_zero(len) + 7) / 8;
      std::uint8_t head[9];
      head[0] = static_cast<std::uint8_t>(0xbf + k);
      WriteLE(head + 1, len, k);
      AppendBytes(head, 1 + k, bytes.data(), bytes.size());
      return Ok();
    }
    case ValueType::BCD: return Failure(Plain("Not implemented"));
    case ValueType::Custom: return Failure(Plain("Cannot set a ValueType::Custom with this method"));
  }
  return Failure(UnexpectedType("Cannot set a value of an unknown ValueType"));
}

Result<void> Builder::Close() {
  if (stack_.empty()) return Failure(WithStackHook(BuilderNeedOpenCompoundError));
  const auto [t, base] = stack_.back();
  const std::uint8_t h = buf_[t];
  const bool is_array = IsArrayHead(h);
  const std::size_t n = index_.size() - base;
  if (n == 0) {
    // An empty compound is a single byte; cutting len_ back drops the eight reserved bytes. It has
    // no index entries to remove.
    buf_[t] = is_array ? 0x01 : 0x0a;
    len_ = t + 1;
    stack_.pop_back();
    return Ok();
  }
  // The compact form has no index table. It is used on request, by option, or for an object with
  // one key, where there is nothing to sort or search.
  const bool compact = h == 0x13 || h == 0x14 || (h == 0x06 && options_.BuildUnindexedArrays) ||
                       (h == 0x0b && (options_.BuildUnindexedObjects || n == 1));
  if (!(compact && CloseCompact(t, n, is_array))) {
    if (is_array) {
      CloseArray(t, index_.data() + base, n);
    } else {
      auto r = CloseObject(t, index_.data() + base, n);
      if (!r) return r;
    }
  }
  // Drops this compound's offsets only; the parent's entries, with the one for this compound last,
  // stay in place.
  index_.resize(base);
  stack_.pop_back();
  return Ok();
}

bool Builder::CloseCompact(std::uint64_t t, std::uint64_t n, bool is_array) {
  const std::uint64_t len = len_ - t;
  const int c = VarintLength(n);
  // The size without its own length field: the head byte, the body and the c count bytes, with the
  // eight reserved bytes taken off.
  const std::uint64_t s = len - 8 + c;
  int l = VarintLength(s);
  std::uint64_t total = s + l;
  // The length counts its own bytes, which can push it over a varint limit: 127 bytes plus a
  // one-byte length make 128, which needs two bytes, so the total becomes 129.
  if (VarintLength(total) > l) {
    ++l;
    ++total;
  }
  // More than the eight reserved bytes would be needed. Nothing has been changed yet, so Close can
  // still write the indexed form.
  if (l >= 9) return false;
  buf_[t] = is_array ? 0x13 : 0x14;
  if (l < 8) {
    MoveDown(buf_.data() + t + 1 + l, buf_.data() + t + 9, len - 9);
    len_ -= 8 - l;
  }
  std::uint64_t v = total;
  for (int i = 0; i < l; ++i) {
    std::uint8_t b = v & 0x7f;
    v >>= 7;
    if (i + 1 < l) b |= 0x80;
    buf_[t + 1 + i] = b;
  }
  // The count, stored backwards: the last byte holds the lowest 7 bits.
  std::uint8_t* p = Room(c);
  // For 300 the bytes are 02 ac: the high bit marks that another byte precedes, so the count can
  // be read from the end of the compound towards the front.
  std::uint64_t m = n;
  for (int i = c - 1; i >= 0; --i) {
    std::uint8_t b = m & 0x7f;
    m >>= 7;
    if (i > 0) b |= 0x80;
    p[i] = b;
  }
  len_ += c;
  return true;
}

namespace {

int WidthFor(std::uint64_t len, std::uint64_t a, bool table) {
  // Tests the final size, not the present one. With one-byte fields the nine-byte header shrinks
  // to three with a table (length and count) or two without, and the table adds a bytes; wider
  // fields leave the body where it is.
  if ((table ? len + a - 6 : len - 7) <= 0xff) return 1;
  if (len + 2 * a <= 0xffff) return 2;
  if (len + 4 * a <= 0xffffffffULL) return 4;
  return 8;
}

// The heads for widths 1, 2, 4 and 8 are consecutive, so this is added to the one-byte head: an
// indexed array goes from 0x06 to 0x09.
std::uint8_t HeadGrowth(int w) { return w == 2 ? 1 : w == 4 ? 2 : w == 8 ? 3 : 0; }

// Appends the index table: n offsets of w bytes each at p.
void WriteTable(std::uint8_t* p, const std::uint64_t* offsets, std::uint64_t n, int w) {
  if (w == 1) {
    for (std::uint64_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(offsets[i]);
    return;
  }
  for (std::uint64_t i = 0; i < n; ++i) WriteLE(p + i * w, offsets[i], w);
}

}  // namespace

void Builder::CloseArray(std::uint64_t t, std::uint64_t* offsets, std::uint64_t n) {
  std::uint64_t len = len_ - t;
  buf_[t] = 0x06;
  bool table = false;
  if (n > 1) {
    const std::uint64_t d = offsets[1] - offsets[0];
    // Members of equal size need no table, since a position follows from the size. For [1,2,3] the
    // offsets are 9, 10, 11 and len is 12, so each step is 1 and the result is 02 05 31 32 33. The
    // sums are a quick first test; the loop compares every step.
    table = !(n * d == len - offsets[0] && len - offsets[n - 1] == d);
    for (std::uint64_t i = 1; !table && i < n; ++i) table = offsets[i] - offsets[i - 1] != d;
  }
  const std::uint64_t a = table ? n : 0;
  const int w = WidthFor(len, a, table);
  if (w == 1) {
    const std::uint64_t to = table ? 3 : 2;
    MoveDown(buf_.data() + t + to, buf_.data() + t + 9, len - 9);
    len_ -= 9 - to;
    // Follows the body's move from offset 9 to 3. Without a table the body moves to 2 instead, but
    // then the offsets are no longer used.
    for (std::uint64_t i = 0; i < n; ++i) offsets[i] -= 6;
  }
  if (table) {
    WriteTable(Room(n * w), offsets, n, w);
    len_ += n * w;
  } else {
    buf_[t] = 0x02;
  }
  buf_[t] = static_cast<std::uint8_t>(buf_[t] + HeadGrowth(w));
  if (w == 8 && table) {
    // With eight-byte fields the length fills the header, so the count goes behind the table;
    // narrower forms keep it next to the length.
    WriteLE(Room(8), n, 8);
    len_ += 8;
  }
  // Measured again because the length covers the table and a trailing count. The buffer address is
  // fetched anew too, since Room may have moved it.
  len = len_ - t;
  WriteLE(buf_.data() + t + 1, len, w);
  if (table && w < 8) WriteLE(buf_.data() + t + 1 + w, n, w);
}

// The view points into the buffer and is valid only until the buffer grows or the body moves.
std::string_view Builder::KeyBytesAt(std::uint64_t pos) const {
  const std::uint8_t h = buf_[pos];
  const char* p = reinterpret_cast<const char*>(buf_.data());
  if (h >= 0x40 && h <= 0xbe) return std::string_view(p + pos + 1, h - 0x40);
  // The builder writes only String keys; the long form is the other one.
  return std::string_view(p + pos + 9, internal::ReadLE(buf_.data() + pos + 1, 8));
}

namespace {

using SortEntry = std::pair<std::uint64_t, std::string_view>;  // offset, key

// Byte order of keys, as std::string_view compares them; short keys
// (nearly all) compared inline.
bool KeyLess(std::string_view a, std::string_view b) {
  // Bytes are compared as unsigned, as std::string_view does, so that those from 0x80 on sort
  // after ASCII even where char is signed. When one key is a prefix of the other, the shorter
  // comes first: "a" before "ab".
  const std::size_t m = std::min(a.size(), b.size());
  if (m > 16) return a < b;
  for (std::size_t i = 0; i < m; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

bool Less(const SortEntry& a, const SortEntry& b) { return KeyLess(a.second, b.second); }

// Small quicksort: the last entry is the pivot; entries not greater than it
// move to the front.
void QSort(std::vector<SortEntry>& e, std::ptrdiff_t lo, std::ptrdiff_t hi) {
  while (hi - lo >= 1) {
    // The reference stays good during the pass because the swaps touch only entries before hi. For
    // c, a, b the pivot is b: a moves to the front, then b changes places with c. The left part is
    // sorted by recursion, the right one by the loop.
    const SortEntry& pivot = e[hi];
    std::ptrdiff_t i = lo;
    for (std::ptrdiff_t j = lo; j < hi; ++j) {
      if (!Less(pivot, e[j])) {
        std::swap(e[i], e[j]);
        ++i;
      }
    }
    std::swap(e[i], e[hi]);
    if (i - 1 - lo >= 1) QSort(e, lo, i - 1);
    lo = i + 1;
  }
}

}  // namespace

void Builder::SortObjectIndex(std::uint64_t t, std::uint64_t* offsets, std::uint64_t n) {
  // Keys written in ascending order (as records and sorted maps write
  // them) are left as they are: any sort keeps a strictly ascending order.
  bool ascending = true;
  for (std::size_t i = 1; ascending && i < n; ++i) {
    // Equal keys do not count as ascending, so they take the sorting path. Neither sort used below
    // promises to keep the order in which equal keys were written.
    ascending = KeyLess(KeyBytesAt(t + offsets[i - 1]), KeyBytesAt(t + offsets[i]));
  }
  if (ascending) return;
  sort_.clear();
  for (std::uint64_t i = 0; i < n; ++i) sort_.emplace_back(offsets[i], KeyBytesAt(t + offsets[i]));
  if (sort_.size() > 16) {
    std::sort(sort_.begin(), sort_.end(), Less);
  } else {
    QSort(sort_, 0, static_cast<std::ptrdiff_t>(sort_.size()) - 1);
  }
  for (std::size_t i = 0; i < n; ++i) offsets[i] = sort_[i].first;
}

bool Builder::HasDuplicateKeys(std::uint64_t t, const std::uint64_t* offsets, std::uint64_t n) const {
  // Relies on the sorted offsets, which make equal keys neighbours.
  for (std::size_t i = 1; i < n; ++i) {
    if (KeyBytesAt(t + offsets[i]) == KeyBytesAt(t + offsets[i - 1])) return true;
  }
  return false;
}

Result<void> Builder::CloseObject(std::uint64_t t, std::uint64_t* offsets, std::uint64_t n) {
  std::uint64_t len = len_ - t;
  buf_[t] = 0x0b;
  int w = 8;
  // Sizes the object with its table, which objects always get here. For {"a":1,"b":2} len is 15
  // and n is 2, so 15 + 2 - 6 = 11 fits one byte; the offsets 9 and 12 become 3 and 6.
  if (len + n - 6 <= 0xff) {
    w = 1;
  } else if (len + 2 * n <= 0xffff) {
    w = 2;
  } else if (len + 4 * n <= 0xffffffffULL) {
    w = 4;
  }
  if (w == 1) {
    MoveDown(buf_.data() + t + 3, buf_.data() + t + 9, len - 9);
    len_ -= 6;
    for (std::uint64_t i = 0; i < n; ++i) offsets[i] -= 6;
  }
  // Has to come after the move and the offset change, as the keys are read at their new places,
  // and before Room, which could invalidate the key views held in sort_.
  if (n >= 2) SortObjectIndex(t, offsets, n);
  WriteTable(Room(n * w), offsets, n, w);
  len_ += n * w;
  buf_[t] = static_cast<std::uint8_t>(buf_[t] + HeadGrowth(w));
  if (w == 8) {
    WriteLE(Room(8), n, 8);
    len_ += 8;
  }
  len = len_ - t;
  WriteLE(buf_.data() + t + 1, len, w);
  if (w < 8) WriteLE(buf_.data() + t + 1 + w, n, w);
  if (options_.CheckAttributeUniqueness && n >= 2 && HasDuplicateKeys(t, offsets, n)) {
    return Failure(WithStackHook(DuplicateAttributeNameError));
  }
  return Ok();
}

// The span covers len_ bytes, not the slack after them, and points into the builder's buffer, so
// later writes or Release can invalidate it.
Result<std::span<const std::uint8_t>> Builder::Bytes() const {
  if (!stack_.empty()) return Failure(WithStackHook(BuilderNotClosedError));
  return std::span<const std::uint8_t>(buf_.data(), len_);
}

Result<trenbin::Slice> Builder::Slice() const {
  if (!stack_.empty()) return Failure(WithStackHook(BuilderNotClosedError));
  if (len_ == 0) return trenbin::Slice();
  return trenbin::Slice(buf_.data(), len_);
}

Result<std::vector<std::uint8_t>> Builder::Release() {
  if (!stack_.empty()) return Failure(WithStackHook(BuilderNotClosedError));
  // Cuts off the slack so that the vector handed out holds exactly the encoded bytes. Clear then
  // resets len_ to match the fresh, empty buffer.
  buf_.resize(len_);
  std::vector<std::uint8_t> out = std::move(buf_);
  buf_ = std::vector<std::uint8_t>();
  Clear();
  return out;
}

Result<std::int64_t> Builder::WriteTo(Writer& w) const {
  if (!stack_.empty()) return Failure(WithStackHook(BuilderNotClosedError));
  IOResult r = w.Write(std::span<const std::uint8_t>(buf_.data(), len_));
  // On an error the number of bytes already written is not passed on, so the caller cannot tell
  // how far the output got.
  if (r.err) return Failure(WithStackHook(r.err));
  return static_cast<std::int64_t>(r.n);
}

void Builder::Clear() {
  // A builder reused for many small values keeps its buffer; one that grew
  // large gives the memory back.
  if (buf_.size() > (std::size_t{1} << 20)) buf_ = std::vector<std::uint8_t>();
  // Old bytes may remain in the buffer; with len_ at zero they are simply written over. The
  // options are kept.
  len_ = 0;
  stack_.clear();
  index_.clear();
  key_written_ = false;
}

}  // namespace vivodareze::trenbin
