// JSON of records: the templates that walk field tables.
//
// Include this header only from .cpp files (typically a package's
// records_json.cpp, next to VZ_JSON_DEFINE lines): it instantiates code per
// record type.
//
// Writing follows the wire rules of the REST interface: keys in table order,
// omit-empty, inline records flattened, maps with text keys in byte order,
// maps with integer keys in byte order of their decimal texts, durations as
// integer nanoseconds, time stamps as RFC 3339 text, raw JSON embedded
// compacted. Reading ignores unknown keys, leaves missing keys alone, treats
// null as "no value" (an optional becomes absent), matches a key exactly
// first and then without regard to ASCII letter case (unless the options ask
// for exact keys), and reports a wrong type with the key's path.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <concepts>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/json/check.h"
#include "platform/json/free_object.h"
#include "platform/json/json.h"
#include "platform/json/peer_text.h"
#include "platform/json/text_reader.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "platform/record/fields.h"
#include "platform/record/timestamp.h"
#include "platform/strings/fold.h"

namespace vivodareze::json {

// A type that keeps a JSON object exactly as read (an index or a view
// definition passed on unchanged): made from a FreeObject and handing it back
// by object(); written as that object.
template <class T>
concept KeepsObject = requires(const T& t, FreeObject o) {
  T(std::move(o));
  { t.object() } -> std::same_as<const FreeObject&>;
};

namespace internal {

// ---- Writing --------------------------------------------------------------

struct WriteState {
  Writer w;
  bool mask_secrets = false;
  Error err;

  void Fail(Error e) {
    if (!err) err = std::move(e);
  }
};

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (record::kIsText<T>) {
    return v.empty();
  } else if constexpr (record::IsDuration<T>::value) {
    return v.count() == 0;
  } else if constexpr (record::IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, record::RawJSON> || std::is_same_v<T, record::RawJSONList> ||
                       std::is_same_v<T, record::TextLists>) {
    return v.empty();
  } else if constexpr (record::IsMap<T>::value || record::ListType<T>) {
    return v.empty();
  } else {
    return false;  // records and time stamps are never empty
  }
}

template <class T>
void WriteValue(WriteState& s, const T& v);

template <class K>
std::string MapKeyText(const K& k) {
  if constexpr (std::is_same_v<K, std::string>) {
    return k;
  } else if constexpr (record::kIsText<K>) {
    return k.value;
  } else {
    static_assert(std::is_integral_v<K>, "map keys are texts or integers");
    return fmt::format("{}", k);
  }
}

template <class M>
void WriteMap(WriteState& s, const M& map) {
  using K = typename M::key_type;
  s.w.BeginObject();
  if constexpr (std::is_same_v<K, std::string>) {
    // std::map of std::string already runs in byte order.
    for (const auto& [k, v] : map) {
      s.w.Key(k);
      WriteValue(s, v);
    }
  } else {
    std::vector<std::pair<std::string, const typename M::mapped_type*>> entries;
    entries.reserve(map.size());
    for (const auto& [k, v] : map) entries.emplace_back(MapKeyText(k), &v);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [k, v] : entries) {
      s.w.Key(k);
      WriteValue(s, *v);
    }
  }
  s.w.EndObject();
}

template <class T>
constexpr bool kQuotable = std::is_arithmetic_v<T> || std::is_same_v<T, std::string> || record::kIsText<T>;

// A field with a codec of its own: the codec decides emptiness and form.
template <class F, class M>
void WriteCodedField(WriteState& s, const F& f, const M& m) {
  if (f.omit_empty() && F::Codec::Empty(m)) return;
  s.w.Key(f.name);
  if (auto r = F::Codec::Write(s.w, m); !r) {
    s.Fail(r.error());
    s.w.Null();
  }
}

template <class F, class M>
void WriteTypedField(WriteState& s, const F& f, const M& m) {
  if (f.omit_empty() && IsEmptyValue(m)) return;
  s.w.Key(f.name);
  if constexpr (std::is_same_v<M, std::string> || record::kIsText<M>) {
    if (f.secret() && s.mask_secrets) {
      if constexpr (record::kIsText<M>) {
        s.w.String(Mask(m.value));
      } else {
        s.w.String(Mask(m));
      }
      return;
    }
  }
  if constexpr (kQuotable<M>) {
    if (f.quoted()) {
      WriteState inner;
      WriteValue(inner, m);
      s.w.String(inner.w.text());
      return;
    }
  }
  WriteValue(s, m);
}

// Maps that may hold the rest of an object's members.
template <class M>
constexpr bool IsRestMap() {
  if constexpr (record::IsMap<M>::value) {
    return std::is_same_v<typename M::key_type, std::string>;
  } else {
    return false;
  }
}

// The members of a rest field, at the level of the record R it stands in.
template <record::Record R, class F, class M>
void WriteRest(WriteState& s, const F& f, const M& rest) {
  for (const auto& [k, v] : rest) {
    if (record::TakesKey<R>(k)) continue;
    if (f.omit_empty() && IsEmptyValue(v)) continue;
    s.w.Key(k);
    WriteValue(s, v);
  }
}

template <record::Record R>
void WriteFields(WriteState& s, const R& r) {
  record::ForEachField(r, [&](const auto& f, const auto& m) {
    using M = std::remove_cvref_t<decltype(m)>;
    using F = std::remove_cvref_t<decltype(f)>;
    if constexpr (record::Record<M>) {
      if (f.is_inline()) {
        WriteFields(s, m);
        return;
      }
    }
    if constexpr (IsRestMap<M>()) {
      if (f.is_rest()) {
        WriteRest<R>(s, f, m);
        return;
      }
    }
    if constexpr (F::kHasCodec) {
      WriteCodedField(s, f, m);
    } else {
      WriteTypedField(s, f, m);
    }
  });
}

template <class T>
void WriteValue(WriteState& s, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    s.w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    s.w.Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    s.w.Uint(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    if (auto r = s.w.Double(static_cast<double>(v)); !r) {
      s.Fail(r.error());
      s.w.Null();
    }
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    s.w.String(v);
  } else if constexpr (record::kIsText<T>) {
    s.w.String(v.value);
  } else if constexpr (record::IsDuration<T>::value) {
    s.w.Int(static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(v).count()));
  } else if constexpr (std::is_same_v<T, record::Timestamp>) {
    auto text = v.Format();
    if (!text) {
      s.Fail(text.error());
      s.w.Null();
    } else {
      s.w.String(*text);
    }
  } else if constexpr (std::is_same_v<T, record::RawJSON>) {
    if (auto r = s.w.Raw(v.text); !r) {
      s.Fail(r.error());
      s.w.Null();
    }
  } else if constexpr (KeepsObject<T>) {
    if (auto r = s.w.Raw(v.object().ToJSON()); !r) {
      s.Fail(r.error());
      s.w.Null();
    }
  } else if constexpr (record::IsOptional<T>::value) {
    if (v.has_value()) {
      WriteValue(s, *v);
    } else {
      s.w.Null();
    }
  } else if constexpr (record::IsMap<T>::value) {
    WriteMap(s, v);
  } else if constexpr (record::ListType<T>) {
    s.w.BeginArray();
    for (const auto& item : v) WriteValue(s, item);
    s.w.EndArray();
  } else if constexpr (std::is_same_v<T, record::RawJSONList>) {
    s.w.BeginArray();
    for (const std::string_view item : v) {
      if (auto r = s.w.Raw(item); !r) {
        s.Fail(r.error());
        s.w.Null();
      }
    }
    s.w.EndArray();
  } else if constexpr (std::is_same_v<T, record::TextLists>) {
    s.w.BeginArray();
    for (size_t i = 0; i < v.size(); ++i) {
      s.w.BeginArray();
      for (const std::string& text : v[i]) s.w.String(text);
      s.w.EndArray();
    }
    s.w.EndArray();
  } else if constexpr (record::Record<T>) {
    s.w.BeginObject();
    WriteFields(s, v);
    s.w.EndObject();
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

// ---- Reading --------------------------------------------------------------
//
// Reading goes straight from the text to the value: the text is checked once
// as a whole (the verdict and error text of Parse), then a TextReader walks
// it while the value is filled, so a read takes the memory of what it keeps
// and no tree of the text. A record's object is read in two steps: one walk
// over its members notes, for each field, where its member stands (the last
// one with the exact key, else the last one with the key in other case),
// then each field reads its member there; a member no field takes is
// skipped.
//
// When the options bound the memory of a read, every heap block the value
// gets is counted before it is taken (strings beyond their inline room, map
// nodes, list buffers, trees of members kept as parsed values), so a text of
// tiny members fails as soon as its value would outgrow the bound.

// The heap's footprint of a block of n bytes (its header, 16-byte steps).
constexpr size_t HeapBlock(size_t n) { return std::max<size_t>(32, (n + 8 + 15) & ~size_t{15}); }
// The heap a string holds beyond its own object (none within its inline room).
inline size_t StringHeap(const std::string& s) { return s.capacity() > 15 ? HeapBlock(s.capacity() + 1) : 0; }
// A node of a std::map beyond its entry: colour and three links.
inline constexpr size_t kMapNodeLinks = 32;

// An upper estimate of what Parse takes for a text: a block per container
// and string, a member or an item per comma, the decoded strings.
inline size_t TreeBytes(std::string_view text) {
  size_t bytes = 3 * text.size() + 64;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      bytes += 64;
    } else if (c == '[' || c == '{' || c == ',') {
      bytes += 64;
    }
  }
  return bytes;
}

struct ReadState {
  ReadOptions options;
  std::string message;             // why reading failed
  std::vector<std::string> path;   // key path, innermost first
  // With options.memory_per_byte: what the value may still take, and its
  // whole bound for the message.
  int64_t room = 0;
  size_t bound = 0;
  size_t text_size = 0;

  // Counts a text of `size` bytes into the bound.
  void Allow(size_t size) {
    if (options.memory_per_byte == 0) return;
    if (bound == 0) {
      bound = kReadAllowance;
      room = static_cast<int64_t>(kReadAllowance);
    }
    text_size += size;
    bound += options.memory_per_byte * size;
    room += static_cast<int64_t>(options.memory_per_byte * size);
  }
  // Takes `bytes` of the bound; false (with the message) when they do not fit.
  bool Take(size_t bytes) {
    if (options.memory_per_byte == 0) return true;
    room -= static_cast<int64_t>(bytes);
    if (room >= 0) return true;
    message = fmt::format("the value would take more than {} bytes of memory for {} bytes of text", bound, text_size);
    return false;
  }
  // Gives back what a freed block took.
  void Give(size_t bytes) {
    if (options.memory_per_byte != 0) room += static_cast<int64_t>(bytes);
  }
};

inline bool Mismatch(ReadState& st, std::string_view expected, Kind found) {
  st.message = fmt::format("expected {}, found {}", expected, KindName(found));
  return false;
}

template <class T>
bool ParseInteger(ReadState& st, std::string_view text, T& out) {
  using Wide = std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>;
  Wide wide{};
  const char* first = text.data();
  const char* last = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(first, last, wide);
  if (ec != std::errc() || ptr != last) {
    st.message = fmt::format("the number {} is not an integer of the expected range", PeerText(text));
    return false;
  }
  if (wide < static_cast<Wide>(std::numeric_limits<T>::min()) ||
      wide > static_cast<Wide>(std::numeric_limits<T>::max())) {
    st.message = fmt::format("the number {} overflows the field", PeerText(text));
    return false;
  }
  out = static_cast<T>(wide);
  return true;
}

template <class T>
bool ReadValue(ReadState& st, TextReader& r, T& out);

template <record::Record R>
bool ReadFields(ReadState& st, TextReader& r, R& rec);

template <class T>
bool ReadQuoted(ReadState& st, TextReader& r, T& out) {
  const Kind kind = r.Peek();
  if (kind == Kind::kNull) {
    (void)r.Skip();
    return true;
  }
  if (kind != Kind::kString) return Mismatch(st, "a string holding a JSON value", kind);
  const std::string_view raw = r.RawString();
  const std::string inner = Decoded(raw);
  TextReader in(inner);
  const Kind inner_kind = in.Peek();
  if (!Check(inner) || inner_kind == Kind::kArray || inner_kind == Kind::kObject) {
    st.message = fmt::format("invalid use of a quoted value: {}", PeerText(fmt::format("\"{}\"", raw)));
    return false;
  }
  return ReadValue(st, in, out);
}

// Before a list gets one more element: a vector that is full grows here as
// push_back would grow it, its new buffer counted before it is taken (the
// old one given back after); another list takes a node per element.
template <class T>
bool GrowList(ReadState& st, T& out) {
  if (st.options.memory_per_byte == 0) return true;
  using E = typename T::value_type;
  if constexpr (record::IsVector<T>::value) {
    const size_t before = out.capacity();
    if (out.size() < before) return true;
    const size_t grown = before == 0 ? 1 : 2 * before;
    if (!st.Take(HeapBlock(grown * sizeof(E)))) return false;
    out.reserve(grown);
    if (before != 0) st.Give(HeapBlock(before * sizeof(E)));
    return true;
  } else {
    return st.Take(HeapBlock(kMapNodeLinks + sizeof(E)));
  }
}

template <class M>
bool ReadMap(ReadState& st, TextReader& r, M& out) {
  using K = typename M::key_type;
  using V = typename M::mapped_type;
  const Kind kind = r.Peek();
  if (kind != Kind::kObject) return Mismatch(st, "an object", kind);
  r.Enter();
  std::string_view raw_key;
  while (r.NextMember(raw_key)) {
    std::string name = Decoded(raw_key);
    K key{};
    if constexpr (std::is_same_v<K, std::string>) {
      key = name;
    } else if constexpr (record::kIsText<K>) {
      key = K(name);
    } else {
      if (!ParseInteger(st, name, key)) {
        st.message = fmt::format("map key \"{}\" is not an integer", PeerText(name));
        return false;
      }
    }
    const size_t node = HeapBlock(kMapNodeLinks + sizeof(typename M::value_type)) + StringHeap(name);
    if (!st.Take(node)) {
      st.path.push_back(PeerText(name));
      return false;
    }
    V value{};
    if (!ReadValue(st, r, value)) {
      st.path.push_back(PeerText(name));
      return false;
    }
    // A key seen before replaces its entry's value: no new node.
    if (!out.insert_or_assign(std::move(key), std::move(value)).second) st.Give(node);
  }
  return true;
}

// An array's values as their texts, held by the list in one text of its own
// (the text read from is not kept).
inline bool ReadRawList(ReadState& st, TextReader& r, record::RawJSONList& out) {
  std::vector<std::string_view> found;
  size_t bytes = 0;
  r.Enter();
  while (r.NextItem()) {
    found.push_back(r.Skip());
    bytes += found.back().size();
  }
  if (!st.Take(HeapBlock(bytes) + HeapBlock(found.size() * sizeof(std::string_view)))) return false;
  auto text = std::make_shared<std::string>();
  text->reserve(bytes);
  for (std::string_view& value : found) {
    const size_t at = text->size();
    text->append(value);
    value = std::string_view(*text).substr(at, value.size());
  }
  out = record::RawJSONList(std::move(text), std::move(found));
  return true;
}

// An array of lists of texts, read as a vector of vectors of strings is
// (the same verdicts, error texts and memory counted), into one vector of
// texts: a list written the usual way is taken in one go, straight after
// the texts before it.
inline bool ReadTextLists(ReadState& st, TextReader& r, record::TextLists& out) {
  std::vector<std::string> texts;
  std::vector<size_t> ends;
  std::vector<std::string> list;  // one not taken in one go
  r.Enter();
  while (r.NextItem()) {
    const size_t index = ends.size();
    bool read = GrowList(st, ends);
    if (read && (st.options.memory_per_byte != 0 || r.Peek() != Kind::kArray || !r.PlainStrings(texts))) {
      list.clear();
      read = ReadValue(st, r, list);
      for (size_t i = 0; read && i < list.size(); ++i) {
        read = GrowList(st, texts);
        if (read) texts.push_back(std::move(list[i]));
      }
    }
    if (!read) {
      st.path.push_back(fmt::format("{}", index));
      return false;
    }
    ends.push_back(texts.size());
  }
  out = record::TextLists(std::move(texts), std::move(ends));
  return true;
}

// A string value into out, reusing its storage.
inline bool ReadString(ReadState& st, TextReader& r, std::string& out) {
  const Kind kind = r.Peek();
  if (kind != Kind::kString) return Mismatch(st, "a string", kind);
  out.clear();
  AppendDecoded(out, r.RawString());
  return st.Take(StringHeap(out));
}

template <class T>
bool ReadValue(ReadState& st, TextReader& r, T& out) {
  if constexpr (record::IsOptional<T>::value) {
    if (r.Peek() == Kind::kNull) {
      (void)r.Skip();
      out.reset();
      return true;
    }
    typename T::value_type inner{};
    if (!ReadValue(st, r, inner)) return false;
    out = std::move(inner);
    return true;
  } else if constexpr (std::is_same_v<T, record::RawJSON>) {
    const bool null = r.Peek() == Kind::kNull;
    const std::string_view raw = r.Skip();
    out.text = null ? std::string() : std::string(raw);
    return st.Take(StringHeap(out.text));
  } else {
    const Kind kind = r.Peek();
    if (kind == Kind::kNull) {
      (void)r.Skip();
      return true;  // null leaves the value as it is
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (kind != Kind::kBool) return Mismatch(st, "a boolean", kind);
      out = r.Skip().front() == 't';
      return true;
    } else if constexpr (std::is_integral_v<T>) {
      if (kind != Kind::kNumber) return Mismatch(st, "an integer", kind);
      return ParseInteger(st, r.Skip(), out);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (kind != Kind::kNumber) return Mismatch(st, "a number", kind);
      out = static_cast<T>(std::strtod(std::string(r.Skip()).c_str(), nullptr));
      return true;
    } else if constexpr (std::is_same_v<T, std::string>) {
      return ReadString(st, r, out);
    } else if constexpr (record::kIsText<T>) {
      return ReadString(st, r, out.value);
    } else if constexpr (record::IsDuration<T>::value) {
      if (kind != Kind::kNumber) return Mismatch(st, "an integer count of nanoseconds", kind);
      int64_t ns = 0;
      if (!ParseInteger(st, r.Skip(), ns)) return false;
      out = std::chrono::duration_cast<T>(std::chrono::nanoseconds(ns));
      return true;
    } else if constexpr (std::is_same_v<T, record::Timestamp>) {
      if (kind != Kind::kString) return Mismatch(st, "an RFC 3339 time stamp", kind);
      auto ts = record::Timestamp::Parse(Decoded(r.RawString()));
      if (!ts) {
        st.message = PeerText(ts.error().Text());
        return false;
      }
      out = *ts;
      return true;
    } else if constexpr (record::IsMap<T>::value) {
      return ReadMap(st, r, out);
    } else if constexpr (std::is_same_v<T, record::TextLists>) {
      if (kind != Kind::kArray) return Mismatch(st, "an array", kind);
      return ReadTextLists(st, r, out);
    } else if constexpr (record::ListType<T>) {
      if (kind != Kind::kArray) return Mismatch(st, "an array", kind);
      out.clear();
      if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        // The usual list of texts (a key and its revision, say) in one go,
        // one allocation for the list, where no memory bound counts its
        // blocks one by one.
        if (st.options.memory_per_byte == 0 && r.PlainStrings(out)) return true;
      }
      r.Enter();
      size_t index = 0;
      while (r.NextItem()) {
        if (!GrowList(st, out)) {
          st.path.push_back(fmt::format("{}", index));
          return false;
        }
        typename T::value_type elem{};
        if (!ReadValue(st, r, elem)) {
          st.path.push_back(fmt::format("{}", index));
          return false;
        }
        out.push_back(std::move(elem));
        ++index;
      }
      return true;
    } else if constexpr (std::is_same_v<T, record::RawJSONList>) {
      if (kind != Kind::kArray) return Mismatch(st, "an array", kind);
      return ReadRawList(st, r, out);
    } else if constexpr (KeepsObject<T>) {
      if (kind != Kind::kObject) return Mismatch(st, "an object", kind);
      const std::string_view text = r.Skip();
      if (!st.Take(TreeBytes(text))) return false;
      auto object = FreeObject::Parse(text);
      if (!object) {
        st.message = object.error().Text();
        return false;
      }
      out = T(std::move(*object));
      return true;
    } else if constexpr (record::Record<T>) {
      if (kind != Kind::kObject) return Mismatch(st, "an object", kind);
      return ReadFields(st, r, out);
    } else {
      static_assert(sizeof(T) == 0, "type has no JSON form");
      return false;
    }
  }
}

// Whether the codec C is handed null members too.
template <class C>
constexpr bool CodecReadsNull() {
  if constexpr (requires { C::kReadsNull; }) {
    return C::kReadsNull;
  } else {
    return false;
  }
}

// The members of the object at r that no field of R takes, into a rest field.
template <record::Record R, class M>
bool ReadRest(ReadState& st, TextReader r, M& rest) {
  r.Enter();
  std::string_view raw_key;
  while (r.NextMember(raw_key)) {
    std::string key = Decoded(raw_key);
    if (r.Peek() == Kind::kNull || record::TakesKey<R>(key)) {
      (void)r.Skip();
      continue;
    }
    const size_t node = HeapBlock(kMapNodeLinks + sizeof(typename M::value_type)) + StringHeap(key);
    if (!st.Take(node)) {
      st.path.push_back(PeerText(key));
      return false;
    }
    typename M::mapped_type value{};
    if (!ReadValue(st, r, value)) {
      st.path.push_back(PeerText(key));
      return false;
    }
    if (!rest.insert_or_assign(std::move(key), std::move(value)).second) st.Give(node);
  }
  return true;
}

// Reads one field's member (the reader stands at it) into m.
template <class F, class M>
bool ReadField(ReadState& st, const F& f, TextReader& r, M& m) {
  bool ok = true;
  if constexpr (F::kHasCodec) {
    // null leaves the value as it is, unless the codec reads it
    if (r.Peek() == Kind::kNull && !CodecReadsNull<typename F::Codec>()) return true;
    // A codec reads a value: the member's own, made here.
    const std::string_view text = r.Skip();
    if (!st.Take(TreeBytes(text))) {
      st.path.emplace_back(f.name);
      return false;
    }
    auto member = Parse(text);
    if (!member) {
      st.message = member.error().Text();
      ok = false;
    } else if (auto read = F::Codec::Read(*member, m); !read) {
      st.message = PeerText(read.error().Text());
      ok = false;
    }
  } else if constexpr (kQuotable<M>) {
    ok = f.quoted() ? ReadQuoted(st, r, m) : ReadValue(st, r, m);
  } else {
    ok = ReadValue(st, r, m);
  }
  if (!ok) st.path.emplace_back(f.name);
  return ok;
}

// Walks the fields of r, those of inline records included, until one fails:
// member(field, m) reads a field, rest(std::type_identity<Owner>, m) a rest
// field of the record Owner.
template <record::Record R, class MemberFn, class RestFn>
bool WalkFields(R& r, const MemberFn& member, const RestFn& rest) {
  bool ok = true;
  record::ForEachField(r, [&](const auto& f, auto& m) {
    if (!ok) return;
    using M = std::remove_cvref_t<decltype(m)>;
    if constexpr (record::Record<M>) {
      if (f.is_inline()) {
        ok = WalkFields(m, member, rest);
        return;
      }
    }
    if constexpr (IsRestMap<M>()) {
      if (f.is_rest()) {
        ok = rest(std::type_identity<R>{}, m);
        return;
      }
    }
    ok = member(f, m);
  });
  return ok;
}

// Calls fn(key) for the fields WalkFields hands to `member`, in its order.
template <record::Record R, class Fn>
constexpr void ForEachMemberKey(Fn&& fn) {
  record::ApplyFields<R>([&](const auto&... field) {
    (
        [&] {
          using M = typename std::remove_cvref_t<decltype(field)>::Member;
          if constexpr (record::Record<M>) {
            if (field.is_inline()) {
              ForEachMemberKey<M>(fn);
              return;
            }
          }
          if constexpr (IsRestMap<M>()) {
            if (field.is_rest()) return;
          }
          fn(field.name);
        }(),
        ...);
  });
}

template <record::Record R>
constexpr size_t MemberKeyCount() {
  size_t n = 0;
  ForEachMemberKey<R>([&](std::string_view) { ++n; });
  return n;
}

template <record::Record R>
constexpr auto MemberKeys() {
  std::array<std::string_view, MemberKeyCount<R>()> keys{};
  size_t i = 0;
  ForEachMemberKey<R>([&](std::string_view k) { keys[i++] = k; });
  return keys;
}

// Where each field's member stands in one object: for every key of R, the
// text of the last member with that exact key and of the last one that
// differs from it in ASCII letter case only.
template <record::Record R>
struct FoundMembers {
  static constexpr auto kKeys = MemberKeys<R>();
  std::array<std::optional<std::string_view>, kKeys.size()> exact{};
  std::array<std::optional<std::string_view>, kKeys.size()> folded{};

  void Note(std::string_view key, std::string_view value, bool fold) {
    for (size_t i = 0; i < kKeys.size(); ++i) {
      if (key == kKeys[i]) {
        exact[i] = value;
      } else if (fold && strings::EqualFold(key, kKeys[i])) {
        folded[i] = value;
      }
    }
  }
  const std::optional<std::string_view>& At(size_t i) const { return exact[i] ? exact[i] : folded[i]; }
};

template <record::Record R>
bool ReadFields(ReadState& st, TextReader& r, R& rec) {
  const TextReader object = r;  // where the object starts, for rest fields
  FoundMembers<R> found;
  const bool fold = st.options.keys != KeyMatch::kExact;
  r.Enter();
  std::string_view raw_key;
  std::string decoded;
  while (r.NextMember(raw_key)) {
    std::string_view key = raw_key;
    if (!DecodesToItself(raw_key)) {
      decoded = Decoded(raw_key);
      key = decoded;
    }
    found.Note(key, r.Skip(), fold);
  }
  size_t slot = 0;
  return WalkFields(
      rec,
      [&](const auto& f, auto& m) {
        const std::optional<std::string_view>& text = found.At(slot++);
        if (!text) return true;
        TextReader member(*text);
        return ReadField(st, f, member, m);
      },
      [&](auto owner, auto& m) { return ReadRest<typename decltype(owner)::type>(st, object, m); });
}

// The same from members found by another reader: text_of(key) gives a
// member's JSON text, or nothing when it is absent. Rest fields are left alone.
template <record::Record R, class TextOf>
bool ReadFoundFields(ReadState& st, const TextOf& text_of, R& r) {
  return WalkFields(
      r,
      [&](const auto& f, auto& m) {
        const std::optional<std::string_view> text = text_of(f.name);
        if (!text) return true;
        if (auto checked = Check(*text); !checked) {
          st.message = checked.error().Text();
          st.path.emplace_back(f.name);
          return false;
        }
        st.Allow(text->size());
        TextReader member(*text);
        return ReadField(st, f, member, m);
      },
      [](auto, auto&) { return true; });
}

inline Error ReadError(const ReadState& st) {
  if (st.path.empty()) return Errorf("cannot read JSON: {}", st.message);
  std::string path;
  for (auto it = st.path.rbegin(); it != st.path.rend(); ++it) {
    if (!path.empty()) path += '.';
    path += *it;
  }
  return Errorf("cannot read JSON key \"{}\": {}", path, st.message);
}

}  // namespace internal

// Writes any value that has a JSON form. With mask_secrets, fields marked
// record::kSecret show "<masked>" (or "" when empty) instead of their text.
template <class T>
Result<std::string> Write(const T& value, bool mask_secrets = false) {
  internal::WriteState s;
  s.mask_secrets = mask_secrets;
  internal::WriteValue(s, value);
  if (s.err) return Failure(s.err);
  return s.w.Take();
}

// The same, appended to out (on failure out keeps its text alone).
template <class T>
Result<void> AppendWrite(std::string& out, const T& value) {
  const size_t start = out.size();
  internal::WriteState s;
  s.w = Writer(std::move(out));
  internal::WriteValue(s, value);
  out = s.w.Take();
  if (s.err) {
    out.resize(start);
    return Failure(s.err);
  }
  return Ok();
}

// Writes a record's members into an object the writer has open.
template <record::Record R>
Result<void> WriteMembers(Writer& w, const R& value) {
  internal::WriteState s;
  s.w = std::move(w);
  internal::WriteFields(s, value);
  w = std::move(s.w);
  if (s.err) return Failure(s.err);
  return Ok();
}

// Reads JSON text into value.
template <class T>
Result<void> Read(std::string_view text, T& value, ReadOptions options = {}) {
  if (auto checked = Check(text); !checked) return Failure(checked.error());
  internal::ReadState st;
  st.options = options;
  st.Allow(text.size());
  TextReader r(text);
  if (internal::ReadValue(st, r, value)) return Ok();
  return Failure(internal::ReadError(st));
}

// Reads a record's fields from members another reader has found where they
// lie (the data path's reader hands over members as their exact text):
// text_of(key) gives the JSON text of the member with that key, or
// std::nullopt when there is none. Each member is read as Read reads it
// inside an object; a rest field is left alone. Members not found keep
// their values.
template <record::Record R, class TextOf>
Result<void> ReadFoundMembers(const TextOf& text_of, R& value, ReadOptions options = {}) {
  internal::ReadState st;
  st.options = options;
  if (internal::ReadFoundFields(st, text_of, value)) return Ok();
  return Failure(internal::ReadError(st));
}

// Masked JSON text of a value, or "<failed to Marshal: ...>".
template <class T>
std::string WriteMasked(const T& value) {
  auto text = Write(value, true);
  if (!text) return fmt::format("<failed to Marshal: {}>", text.error().Text());
  return *text;
}

}  // namespace vivodareze::json

// Defines the functions VZ_JSON_DECLARE(T) declared; use in the namespace of T.
#define VZ_JSON_DEFINE(T)                                                                                   \
  ::vivodareze::Result<std::string> MarshalJSON(const T& value) { return ::vivodareze::json::Write(value); } \
  ::vivodareze::Result<void> UnmarshalJSON(std::string_view text, T& value,                                  \
                                           ::vivodareze::json::ReadOptions options) {                        \
    return ::vivodareze::json::Read(text, value, options);                                                   \
  }                                                                                                          \
  std::string MaskedJSON(const T& value) { return ::vivodareze::json::WriteMasked(value); }
