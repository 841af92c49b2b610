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
Value NewIntValue(std::int64_t v) {
  return Value{v >= -6 && v <= 9 ? ValueType::SmallInt : ValueType::Int, v, false};
}
Value NewUIntValue(std::uint64_t v) { return Value{ValueType::UInt, v, false}; }
Value NewStringValue(std::string_view v) { return Value{ValueType::String, v, false}; }
Value NewBinaryValue(std::span<const std::uint8_t> v) { return Value{ValueType::Binary, BinaryData{v}, false}; }
Value NewUTCDateValue(std::chrono::system_clock::time_point v) { return Value{ValueType::UTCDate, v, false}; }
Value NewSliceValue(Slice s) { return Value{s.Type(), s, false}; }
Value NewTypedValue(ValueType vt, bool unindexed) { return Value{vt, {}, unindexed}; }

namespace {

bool IsArrayHead(std::uint8_t h) { return h == 0x06 || h == 0x13; }
bool IsObjectHead(std::uint8_t h) { return h == 0x0b || h == 0x14; }

Error Plain(const char* text) { return WithStackHook(New(text)); }

Error UnexpectedType(const char* text) { return WithStackHook(MakeError<BuilderUnexpectedTypeError>(text)); }

// Whether the data of a value is of the kind its type names.
bool DataFits(const Value& v) {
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

void Builder::Grow(std::size_t extra) {
  const std::size_t need = buf_.size() + extra;
  buf_.reserve(need + std::clamp<std::size_t>(need, 128, 1 << 20));
}

void Builder::ReportAdd() {
  index_[stack_.size() - 1].push_back(buf_.size() - stack_.back());
}

void Builder::PushCompound(std::uint8_t head) {
  stack_.push_back(buf_.size());
  if (index_.size() < stack_.size()) {
    index_.emplace_back();
    index_.back().reserve(16);
  } else {
    index_[stack_.size() - 1].clear();
  }
  Reserve(9);
  buf_.push_back(head);
  buf_.insert(buf_.end(), 8, 0);
}

Result<void> Builder::OpenCompound(std::uint8_t head) {
  if (!stack_.empty()) {
    if (key_written_) {
      key_written_ = false;
    } else {
      if (!IsArrayHead(buf_[stack_.back()])) return Failure(WithStackHook(BuilderNeedOpenArrayError));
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
      ReportAdd();
      reported = true;
    }
    if (IsObjectHead(buf_[stack_.back()])) {
      if (key_written_) {
        key_written_ = false;
      } else if (v.vt != ValueType::String) {
        index_[stack_.size() - 1].pop_back();
        return Failure(WithStackHook(BuilderKeyMustBeStringError));
      } else {
        key_written_ = true;
        set_key = true;
      }
    }
  }
  auto r = Set(v);
  if (!r) {
    if (reported) index_[stack_.size() - 1].pop_back();
    if (set_key) key_written_ = false;
  }
  return r;
}

Result<void> Builder::Place(bool is_string) {
  if (stack_.empty()) return Ok();
  const bool in_object = IsObjectHead(buf_[stack_.back()]);
  if (key_written_) {
    key_written_ = false;  // the value of the key just written
    return Ok();
  }
  if (in_object && !is_string) return Failure(WithStackHook(BuilderKeyMustBeStringError));
  ReportAdd();
  if (in_object) key_written_ = true;
  return Ok();
}

Result<void> Builder::AddString(std::string_view v) {
  VZ_TRY(Place(true));
  AppendString(v);
  return Ok();
}

Result<void> Builder::AddInt(std::int64_t v) {
  VZ_TRY(Place(false));
  AppendInt(v);
  return Ok();
}

Result<void> Builder::AddUInt(std::uint64_t v) {
  VZ_TRY(Place(false));
  AppendUInt(v);
  return Ok();
}

Result<void> Builder::AddDouble(double v) {
  VZ_TRY(Place(false));
  AppendDouble(v);
  return Ok();
}

Result<void> Builder::AddBool(bool v) {
  VZ_TRY(Place(false));
  buf_.push_back(v ? 0x1a : 0x19);
  return Ok();
}

Result<void> Builder::AddNull() {
  VZ_TRY(Place(false));
  buf_.push_back(0x18);
  return Ok();
}

void Builder::AppendDouble(double v) {
  Reserve(9);
  const std::size_t at = buf_.size();
  buf_.resize(at + 9);
  buf_[at] = 0x1b;
  WriteLE(buf_.data() + at + 1, std::bit_cast<std::uint64_t>(v), 8);
}

Result<void> Builder::AddKey(std::string_view key) {
  if (stack_.empty() || !IsObjectHead(buf_[stack_.back()])) return Failure(WithStackHook(BuilderNeedOpenObjectError));
  if (key_written_) return Failure(WithStackHook(BuilderKeyAlreadyWrittenError));
  ReportAdd();
  AppendString(key);
  key_written_ = true;
  return Ok();
}

void Builder::AppendUInt(std::uint64_t v) {
  if (v <= 9) {
    buf_.push_back(static_cast<std::uint8_t>(0x30 + v));
    return;
  }
  const int n = (64 - std::countl_zero(v) + 7) / 8;
  Reserve(9);
  const std::size_t at = buf_.size();
  buf_.resize(at + 1 + n);
  buf_[at] = static_cast<std::uint8_t>(0x27 + n);
  WriteLE(buf_.data() + at + 1, v, n);
}

void Builder::AppendInt(std::int64_t v) {
  if (v >= 0 && v <= 9) {
    buf_.push_back(static_cast<std::uint8_t>(0x30 + v));
    return;
  }
  if (v >= -6 && v < 0) {
    buf_.push_back(static_cast<std::uint8_t>(0x40 + v));
    return;
  }
  int n = 1;
  if (v < -128 || v > 127) {
    const std::uint64_t m = v >= 0 ? static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(-(v + 1));
    for (n = 2; n < 8; ++n) {
      if (m <= (std::uint64_t{1} << (8 * n - 1)) - 1) break;
    }
  }
  Reserve(9);
  const std::size_t at = buf_.size();
  buf_.resize(at + 1 + n);
  buf_[at] = static_cast<std::uint8_t>(0x1f + n);
  WriteLE(buf_.data() + at + 1, static_cast<std::uint64_t>(v), n);
}

void Builder::AppendString(std::string_view s) {
  Reserve(9 + s.size());
  if (s.size() <= 126) {
    buf_.push_back(static_cast<std::uint8_t>(0x40 + s.size()));
  } else {
    const std::size_t at = buf_.size();
    buf_.resize(at + 9);
    buf_[at] = 0xbf;
    WriteLE(buf_.data() + at + 1, s.size(), 8);
  }
  // Bytes to bytes, so the copy is one memmove.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
  buf_.insert(buf_.end(), bytes, bytes + s.size());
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
    Reserve(*size);
    buf_.insert(buf_.end(), s->data(), s->data() + *size);
    return Ok();
  }
  switch (v.vt) {
    case ValueType::None: return Failure(UnexpectedType("Cannot set a ValueType::None"));
    case ValueType::Illegal: buf_.push_back(0x17); return Ok();
    case ValueType::Null: buf_.push_back(0x18); return Ok();
    case ValueType::Bool: buf_.push_back(std::get<bool>(v.data) ? 0x1a : 0x19); return Ok();
    case ValueType::Array: PushCompound(v.unindexed ? 0x13 : 0x06); return Ok();
    case ValueType::Object: PushCompound(v.unindexed ? 0x14 : 0x0b); return Ok();
    case ValueType::Double: AppendDouble(std::get<double>(v.data)); return Ok();
    case ValueType::UTCDate: {
      const auto tp = std::get<std::chrono::system_clock::time_point>(v.data);
      const auto ms = std::chrono::floor<std::chrono::milliseconds>(tp).time_since_epoch().count();
      Reserve(9);
      const std::size_t at = buf_.size();
      buf_.resize(at + 9);
      buf_[at] = 0x1c;
      WriteLE(buf_.data() + at + 1, static_cast<std::uint64_t>(ms), 8);
      return Ok();
    }
    case ValueType::External: return Failure(Plain("External not supported"));
    case ValueType::MinKey: buf_.push_back(0x1e); return Ok();
    case ValueType::MaxKey: buf_.push_back(0x1f); return Ok();
    case ValueType::Int:
    case ValueType::SmallInt: AppendInt(std::get<std::int64_t>(v.data)); return Ok();
    case ValueType::UInt: AppendUInt(std::get<std::uint64_t>(v.data)); return Ok();
    case ValueType::String: AppendString(std::get<std::string_view>(v.data)); return Ok();
    case ValueType::Binary: {
      const auto bytes = std::get<BinaryData>(v.data).bytes;
      const std::uint64_t len = bytes.size();
      const int k = len == 0 ? 1 : (64 - std::countl_zero(len) + 7) / 8;
      Reserve(9 + bytes.size());
      const std::size_t at = buf_.size();
      buf_.resize(at + 1 + k);
      buf_[at] = static_cast<std::uint8_t>(0xbf + k);
      WriteLE(buf_.data() + at + 1, len, k);
      buf_.insert(buf_.end(), bytes.begin(), bytes.end());
      return Ok();
    }
    case ValueType::BCD: return Failure(Plain("Not implemented"));
    case ValueType::Custom: return Failure(Plain("Cannot set a ValueType::Custom with this method"));
  }
  return Failure(UnexpectedType("Cannot set a value of an unknown ValueType"));
}

Result<void> Builder::Close() {
  if (stack_.empty()) return Failure(WithStackHook(BuilderNeedOpenCompoundError));
  const std::uint64_t t = stack_.back();
  const std::uint8_t h = buf_[t];
  const bool is_array = IsArrayHead(h);
  const std::size_t n = index_[stack_.size() - 1].size();
  if (n == 0) {
    buf_[t] = is_array ? 0x01 : 0x0a;
    buf_.resize(t + 1);
    stack_.pop_back();
    return Ok();
  }
  const bool compact = h == 0x13 || h == 0x14 || (h == 0x06 && options_.BuildUnindexedArrays) ||
                       (h == 0x0b && (options_.BuildUnindexedObjects || n == 1));
  if (compact && CloseCompact(t, is_array)) {
    stack_.pop_back();
    return Ok();
  }
  if (is_array) {
    CloseArray(t);
  } else {
    VZ_TRY(CloseObject(t));
  }
  stack_.pop_back();
  return Ok();
}

bool Builder::CloseCompact(std::uint64_t t, bool is_array) {
  const std::uint64_t n = index_[stack_.size() - 1].size();
  const std::uint64_t len = buf_.size() - t;
  const int c = VarintLength(n);
  const std::uint64_t s = len - 8 + c;
  int l = VarintLength(s);
  std::uint64_t total = s + l;
  if (VarintLength(total) > l) {
    ++l;
    ++total;
  }
  if (l >= 9) return false;
  buf_[t] = is_array ? 0x13 : 0x14;
  if (l < 8) {
    std::memmove(buf_.data() + t + 1 + l, buf_.data() + t + 9, len - 9);
    buf_.resize(buf_.size() - (8 - l));
  }
  std::uint64_t v = total;
  for (int i = 0; i < l; ++i) {
    std::uint8_t b = v & 0x7f;
    v >>= 7;
    if (i + 1 < l) b |= 0x80;
    buf_[t + 1 + i] = b;
  }
  // The count, stored backwards: the last byte holds the lowest 7 bits.
  Reserve(c);
  const std::size_t at = buf_.size();
  buf_.resize(at + c);
  std::uint64_t m = n;
  for (int i = c - 1; i >= 0; --i) {
    std::uint8_t b = m & 0x7f;
    m >>= 7;
    if (i > 0) b |= 0x80;
    buf_[at + i] = b;
  }
  return true;
}

namespace {

int WidthFor(std::uint64_t len, std::uint64_t a, bool table) {
  if ((table ? len + a - 6 : len - 7) <= 0xff) return 1;
  if (len + 2 * a <= 0xffff) return 2;
  if (len + 4 * a <= 0xffffffffULL) return 4;
  return 8;
}

std::uint8_t HeadGrowth(int w) { return w == 2 ? 1 : w == 4 ? 2 : w == 8 ? 3 : 0; }

}  // namespace

void Builder::CloseArray(std::uint64_t t) {
  auto& offsets = index_[stack_.size() - 1];
  const std::uint64_t n = offsets.size();
  std::uint64_t len = buf_.size() - t;
  buf_[t] = 0x06;
  bool table = false;
  if (n > 1) {
    const std::uint64_t d = offsets[1] - offsets[0];
    table = !(n * d == len - offsets[0] && len - offsets[n - 1] == d);
    for (std::uint64_t i = 1; !table && i < n; ++i) table = offsets[i] - offsets[i - 1] != d;
  }
  const std::uint64_t a = table ? n : 0;
  const int w = WidthFor(len, a, table);
  if (w == 1) {
    const std::uint64_t to = table ? 3 : 2;
    std::memmove(buf_.data() + t + to, buf_.data() + t + 9, len - 9);
    buf_.resize(buf_.size() - (9 - to));
    for (auto& o : offsets) o -= 6;
  }
  if (table) {
    Reserve(n * w + (w == 8 ? 8 : 0));
    for (std::uint64_t o : offsets) {
      const std::size_t at = buf_.size();
      buf_.resize(at + w);
      WriteLE(buf_.data() + at, o, w);
    }
  } else {
    buf_[t] = 0x02;
  }
  buf_[t] = static_cast<std::uint8_t>(buf_[t] + HeadGrowth(w));
  if (w == 8 && table) {
    const std::size_t at = buf_.size();
    buf_.resize(at + 8);
    WriteLE(buf_.data() + at, n, 8);
  }
  len = buf_.size() - t;
  WriteLE(buf_.data() + t + 1, len, w);
  if (table && w < 8) WriteLE(buf_.data() + t + 1 + w, n, w);
}

std::string_view Builder::KeyBytesAt(std::uint64_t pos) const {
  const std::uint8_t h = buf_[pos];
  const char* p = reinterpret_cast<const char*>(buf_.data());
  if (h >= 0x40 && h <= 0xbe) return std::string_view(p + pos + 1, h - 0x40);
  // The builder writes only String keys; the long form is the other one.
  return std::string_view(p + pos + 9, internal::ReadLE(buf_.data() + pos + 1, 8));
}

namespace {

struct SortEntry {
  std::uint64_t offset;
  std::string_view name;
};

bool Less(const SortEntry& a, const SortEntry& b) { return a.name < b.name; }

// Small quicksort: the last entry is the pivot; entries not greater than it
// move to the front.
void QSort(std::vector<SortEntry>& e, std::ptrdiff_t lo, std::ptrdiff_t hi) {
  while (hi - lo >= 1) {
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

void Builder::SortObjectIndex(std::uint64_t t, std::vector<std::uint64_t>& offsets) {
  // Keys written in ascending order (as records and sorted maps write
  // them) are left as they are: any sort keeps a strictly ascending order.
  bool ascending = true;
  for (std::size_t i = 1; ascending && i < offsets.size(); ++i) {
    ascending = KeyBytesAt(t + offsets[i - 1]) < KeyBytesAt(t + offsets[i]);
  }
  if (ascending) return;
  std::vector<SortEntry> entries;
  entries.reserve(offsets.size());
  for (std::uint64_t o : offsets) entries.push_back({o, KeyBytesAt(t + o)});
  if (entries.size() > 16) {
    std::sort(entries.begin(), entries.end(), Less);
  } else {
    QSort(entries, 0, static_cast<std::ptrdiff_t>(entries.size()) - 1);
  }
  for (std::size_t i = 0; i < entries.size(); ++i) offsets[i] = entries[i].offset;
}

bool Builder::HasDuplicateKeys(std::uint64_t t, const std::vector<std::uint64_t>& offsets) const {
  for (std::size_t i = 1; i < offsets.size(); ++i) {
    if (KeyBytesAt(t + offsets[i]) == KeyBytesAt(t + offsets[i - 1])) return true;
  }
  return false;
}

Result<void> Builder::CloseObject(std::uint64_t t) {
  auto& offsets = index_[stack_.size() - 1];
  const std::uint64_t n = offsets.size();
  std::uint64_t len = buf_.size() - t;
  buf_[t] = 0x0b;
  int w = 8;
  if (len + n - 6 <= 0xff) {
    w = 1;
  } else if (len + 2 * n <= 0xffff) {
    w = 2;
  } else if (len + 4 * n <= 0xffffffffULL) {
    w = 4;
  }
  if (w == 1) {
    std::memmove(buf_.data() + t + 3, buf_.data() + t + 9, len - 9);
    buf_.resize(buf_.size() - 6);
    for (auto& o : offsets) o -= 6;
  }
  if (n >= 2) SortObjectIndex(t, offsets);
  Reserve(n * w + (w == 8 ? 8 : 0));
  for (std::uint64_t o : offsets) {
    const std::size_t at = buf_.size();
    buf_.resize(at + w);
    WriteLE(buf_.data() + at, o, w);
  }
  buf_[t] = static_cast<std::uint8_t>(buf_[t] + HeadGrowth(w));
  if (w == 8) {
    const std::size_t at = buf_.size();
    buf_.resize(at + 8);
    WriteLE(buf_.data() + at, n, 8);
  }
  len = buf_.size() - t;
  WriteLE(buf_.data() + t + 1, len, w);
  if (w < 8) WriteLE(buf_.data() + t + 1 + w, n, w);
  if (options_.CheckAttributeUniqueness && n >= 2 && HasDuplicateKeys(t, offsets)) {
    return Failure(WithStackHook(DuplicateAttributeNameError));
  }
  return Ok();
}

Result<std::span<const std::uint8_t>> Builder::Bytes() const {
  if (!stack_.empty()) return Failure(WithStackHook(BuilderNotClosedError));
  return std::span<const std::uint8_t>(buf_.data(), buf_.size());
}

Result<trenbin::Slice> Builder::Slice() const {
  if (!stack_.empty()) return Failure(WithStackHook(BuilderNotClosedError));
  if (buf_.empty()) return trenbin::Slice();
  return trenbin::Slice(buf_.data(), buf_.size());
}

Result<std::vector<std::uint8_t>> Builder::Release() {
  if (!stack_.empty()) return Failure(WithStackHook(BuilderNotClosedError));
  std::vector<std::uint8_t> out = std::move(buf_);
  Clear();
  return out;
}

Result<std::int64_t> Builder::WriteTo(Writer& w) const {
  if (!stack_.empty()) return Failure(WithStackHook(BuilderNotClosedError));
  IOResult r = w.Write(std::span<const std::uint8_t>(buf_.data(), buf_.size()));
  if (r.err) return Failure(WithStackHook(r.err));
  return static_cast<std::int64_t>(r.n);
}

void Builder::Clear() {
  // A builder reused for many small values keeps its buffer; one that grew
  // large gives the memory back.
  if (buf_.capacity() > (std::size_t{1} << 20)) {
    buf_ = std::vector<std::uint8_t>();
  } else {
    buf_.clear();
  }
  stack_.clear();
  key_written_ = false;
}

}  // namespace vivodareze::trenbin
