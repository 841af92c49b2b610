// Encoding program values into the format and decoding them back, driven by
// the same record field tables as the JSON layer (platform/record/fields.h).
//
// Records become objects keyed by their field names (keys in table order,
// the object index sorted by the builder), maps become objects with keys in
// byte order, lists and fixed arrays become arrays, byte lists Binary,
// optionals their value or Null, Generic whatever it holds. A type may take
// over its own encoding with member functions, tried in this order:
//   Result<OwnedSlice> MarshalTBin() const / Result<void> UnmarshalTBin(Slice)
//   Result<std::string> MarshalJSON() const / Result<void> UnmarshalJSON(std::string_view)
//   Result<std::string> MarshalText() const / Result<void> UnmarshalText(std::string_view)
// record::RawJSON travels as the JSON it holds and record::Timestamp as its
// RFC 3339 text. Types without an encoding are refused at compile time.
//
// Decoding follows the format's rules: a Null (or a value without a JSON
// form) leaves the target as it was; a type mismatch is recorded, the rest
// of the value is still decoded and the first recorded error is returned;
// reader errors, hook errors and a number for a target that cannot hold
// one end the decoding at once. Texts and bytes are copied out of the
// encoded value.
//
// Type names in error texts: bool, int8..int64, uint8..uint64, float32,
// float64, string, []T for lists, [N]T for fixed arrays, map[K]V, *T for
// optionals, any for Generic, and a record's own class name.
//
// This header instantiates code per type: include it from .cpp files.
#pragma once

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/record/fields.h"
#include "platform/record/timestamp.h"
#include "trenbin/builder.h"
#include "trenbin/dumper.h"
#include "trenbin/generic.h"
#include "trenbin/io.h"
#include "trenbin/parser.h"
#include "trenbin/slice.h"
#include "trenbin/stream.h"

namespace vivodareze::trenbin {

// The hooks a type may implement.
template <class T>
concept TBinMarshaler = requires(const T& v) {
  { v.MarshalTBin() } -> std::same_as<Result<OwnedSlice>>;
};
template <class T>
concept TBinUnmarshaler = requires(T& v, Slice s) {
  { v.UnmarshalTBin(s) } -> std::same_as<Result<void>>;
};
template <class T>
concept JSONMarshaler = requires(const T& v) {
  { v.MarshalJSON() } -> std::same_as<Result<std::string>>;
};
template <class T>
concept JSONUnmarshaler = requires(T& v, std::string_view s) {
  { v.UnmarshalJSON(s) } -> std::same_as<Result<void>>;
};
template <class T>
concept TextMarshaler = requires(const T& v) {
  { v.MarshalText() } -> std::same_as<Result<std::string>>;
};
template <class T>
concept TextUnmarshaler = requires(T& v, std::string_view s) {
  { v.UnmarshalText(s) } -> std::same_as<Result<void>>;
};

namespace internal {

// ---- helpers without templates (codec.cpp) ----

std::string DemangledName(const std::type_info& type);
// The field-name comparison for keys that are not an exact match.
bool FoldEquals(std::string_view name, std::string_view key);
// Standard Base64 with padding.
Result<std::vector<std::uint8_t>> DecodeBase64(std::string_view text);
// A text as a JSON string literal, <, > and & escaped.
std::string QuotedJSON(std::string_view text);
Result<void> EncodeGeneric(Builder& b, const Generic& g, bool quoted, int depth);
Result<void> GenericFromSlice(const Slice& v, Generic& out, int depth,
                              const AttributeIDTranslator* translator = nullptr);
Error UnknownBCD();

// ---- type traits ----

template <class T>
struct IsStdArray : std::false_type {};
template <class T, std::size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};

template <class T>
inline constexpr bool kIsString = std::is_same_v<T, std::string> || record::kIsText<T>;
template <class T>
inline constexpr bool kIsBytes = std::is_same_v<T, std::vector<std::uint8_t>>;
template <class T>
inline constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;
template <class T>
inline constexpr bool kIsList = record::ListType<T> && !kIsBytes<T> && !kIsString<T>;

template <class T>
struct QuotableOf {
  static constexpr bool value = std::is_arithmetic_v<T> || kIsString<T>;
};
template <class T>
struct QuotableOf<std::optional<T>> {
  static constexpr bool value = std::is_arithmetic_v<T> || kIsString<T>;
};

template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (kIsInteger<T>) {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(8 * sizeof(T));
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, Generic>) {
    return "any";
  } else if constexpr (record::IsOptional<T>::value) {
    return "*" + TypeName<typename T::value_type>();
  } else if constexpr (IsStdArray<T>::value) {
    return "[" + std::to_string(std::tuple_size_v<T>) + "]" + TypeName<typename T::value_type>();
  } else if constexpr (record::IsMap<T>::value) {
    return "map[" + TypeName<typename T::key_type>() + "]" + TypeName<typename T::mapped_type>();
  } else if constexpr (record::IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else {
    return DemangledName(typeid(T));
  }
}

// ---- field lists of records ----

struct PlanEntry {
  std::string_view name;
  std::uint32_t options = 0;
  int depth = 0;
  bool active = true;  // false: the name is held by another field
};

template <record::Record R>
void CollectFields(std::vector<PlanEntry>& out, int depth) {
  record::ApplyFields<R>(
      [&](const auto&... field) {
        (
            [&] {
              using M = typename std::remove_cvref_t<decltype(field)>::Member;
              if constexpr (record::Record<M>) {
                if (field.is_inline()) {
                  CollectFields<M>(out, depth + 1);
                  return;
                }
              }
              out.push_back(PlanEntry{field.name, field.options, depth, true});
            }(),
            ...);
      });
}

// Settles names held by several fields: the shallowest inline depth wins;
// two at that depth drop the name.
void SettleNames(std::vector<PlanEntry>& plan);

// The fields of a record in table order, inline records expanded in place;
// worked out once per type.
template <record::Record R>
const std::vector<PlanEntry>& FieldPlan() {
  static const std::vector<PlanEntry> plan = [] {
    std::vector<PlanEntry> p;
    CollectFields<R>(p, 0);
    SettleNames(p);
    return p;
  }();
  return plan;
}

// The entry for an object key: an exact name first, else the first that
// matches ignoring case; -1 for none.
int FindField(const std::vector<PlanEntry>& plan, std::string_view key);

// ---- encoding ----

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (kIsString<T>) {
    return v.empty();
  } else if constexpr (record::IsDuration<T>::value) {
    return v.count() == 0;
  } else if constexpr (record::IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, record::RawJSON>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Generic>) {
    return v.is_null();
  } else if constexpr (record::IsMap<T>::value || record::ListType<T> || IsStdArray<T>::value) {
    return std::size(v) == 0;
  } else {
    return false;  // records and time stamps are never empty
  }
}

template <class T>
Result<void> EncodeValue(Builder& b, const T& v, bool quoted, int depth);

inline Error MarshalerFailed(std::string type, Error err) {
  return MakeError<MarshalerError>(std::move(type), std::move(err));
}

// A value encoded elsewhere, copied in as one member.
template <class T>
Result<void> AddEncoded(Builder& b, const Slice& s) {
  if (auto r = b.AddValue(NewSliceValue(s)); !r) return Failure(MarshalerFailed(TypeName<T>(), r.error()));
  return Ok();
}

template <class T>
Result<void> EncodeJSONText(Builder& b, std::string_view text) {
  auto parsed = ParseJSONFromUTF8(text);
  if (!parsed) return Failure(MarshalerFailed(TypeName<T>(), parsed.error()));
  return AddEncoded<T>(b, parsed->slice());
}

template <class K>
Result<std::string> MapKeyText(const K& k) {
  if constexpr (std::is_same_v<K, std::string>) {
    return k;
  } else if constexpr (record::kIsText<K>) {
    return k.value;
  } else if constexpr (TextMarshaler<K>) {
    auto t = k.MarshalText();
    if (!t) return Failure(MarshalerFailed(TypeName<K>(), t.error()));
    return *t;
  } else {
    static_assert(kIsInteger<K>, "map keys are texts, integers or types with MarshalText");
    return std::to_string(k);
  }
}

template <class M>
Result<void> EncodeMap(Builder& b, const M& map, bool quoted, int depth) {
  std::vector<std::pair<std::string, const typename M::mapped_type*>> entries;
  entries.reserve(map.size());
  for (const auto& [k, v] : map) {
    auto text = MapKeyText(k);
    if (!text) return Failure(text.error());
    entries.emplace_back(std::move(*text), &v);
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  VZ_TRY(b.OpenObject());
  for (const auto& [k, v] : entries) {
    VZ_TRY(b.AddKey(k));
    VZ_TRY(EncodeValue(b, *v, quoted, depth + 1));
  }
  return b.Close();
}

template <record::Record R>
Result<void> EncodeFields(Builder& b, const R& r, const std::vector<PlanEntry>& plan, std::size_t& index, int depth) {
  Result<void> result;
  record::ForEachField(r, [&](const auto& f, const auto& m) {
    if (!result) return;
    using M = std::remove_cvref_t<decltype(m)>;
    if constexpr (record::Record<M>) {
      if (f.is_inline()) {
        result = EncodeFields(b, m, plan, index, depth);
        return;
      }
    }
    const PlanEntry& e = plan[index++];
    if (!e.active) return;
    if (f.omit_empty() && IsEmptyValue(m)) return;
    if (auto k = b.AddKey(e.name); !k) {
      result = k;
      return;
    }
    result = EncodeValue(b, m, f.quoted() && QuotableOf<M>::value, depth + 1);
  });
  return result;
}

template <class T>
Result<void> EncodeValue(Builder& b, const T& v, bool quoted, int depth) {
  if (depth > kMaxNestingDepth) return Failure(CorruptValueError);
  if constexpr (TBinMarshaler<T>) {
    auto s = v.MarshalTBin();
    if (!s) return Failure(MarshalerFailed(TypeName<T>(), s.error()));
    return AddEncoded<T>(b, s->slice());
  } else if constexpr (JSONMarshaler<T>) {
    auto text = v.MarshalJSON();
    if (!text) return Failure(MarshalerFailed(TypeName<T>(), text.error()));
    return EncodeJSONText<T>(b, *text);
  } else if constexpr (std::is_same_v<T, record::RawJSON>) {
    if (v.empty()) return b.AddValue(NullValue());
    return EncodeJSONText<T>(b, v.text);
  } else if constexpr (TextMarshaler<T>) {
    auto text = v.MarshalText();
    if (!text) return Failure(MarshalerFailed(TypeName<T>(), text.error()));
    return b.AddValue(NewStringValue(*text));
  } else if constexpr (std::is_same_v<T, record::Timestamp>) {
    auto text = v.Format();
    if (!text) return Failure(MarshalerFailed("Timestamp", text.error()));
    return b.AddValue(NewStringValue(*text));
  } else if constexpr (std::is_same_v<T, bool>) {
    if (quoted) return b.AddValue(NewStringValue(v ? "true" : "false"));
    return b.AddValue(NewBoolValue(v));
  } else if constexpr (kIsInteger<T> && std::is_signed_v<T>) {
    if (quoted) return b.AddValue(NewStringValue(std::to_string(static_cast<std::int64_t>(v))));
    return b.AddValue(NewIntValue(static_cast<std::int64_t>(v)));
  } else if constexpr (kIsInteger<T>) {
    if (quoted) return b.AddValue(NewStringValue(std::to_string(static_cast<std::uint64_t>(v))));
    return b.AddValue(NewUIntValue(static_cast<std::uint64_t>(v)));
  } else if constexpr (std::is_floating_point_v<T>) {
    if (quoted) return b.AddValue(NewStringValue(FormatDouble(static_cast<double>(v))));
    return b.AddValue(NewDoubleValue(static_cast<double>(v)));
  } else if constexpr (kIsString<T>) {
    std::string_view text;
    if constexpr (record::kIsText<T>) {
      text = v.value;
    } else {
      text = v;
    }
    if (quoted) return b.AddValue(NewStringValue(QuotedJSON(text)));
    return b.AddValue(NewStringValue(text));
  } else if constexpr (record::IsDuration<T>::value) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
    if (quoted) return b.AddValue(NewStringValue(std::to_string(ns)));
    return b.AddValue(NewIntValue(ns));
  } else if constexpr (std::is_same_v<T, Generic>) {
    return EncodeGeneric(b, v, quoted, depth);
  } else if constexpr (record::IsOptional<T>::value) {
    if (!v.has_value()) return b.AddValue(NullValue());
    return EncodeValue(b, *v, quoted, depth);
  } else if constexpr (kIsBytes<T>) {
    return b.AddValue(NewBinaryValue(std::span<const std::uint8_t>(v.data(), v.size())));
  } else if constexpr (record::IsMap<T>::value) {
    return EncodeMap(b, v, quoted, depth);
  } else if constexpr (record::ListType<T> || IsStdArray<T>::value) {
    VZ_TRY(b.OpenArray());
    for (const auto& item : v) VZ_TRY(EncodeValue(b, item, quoted, depth + 1));
    return b.Close();
  } else if constexpr (record::Record<T>) {
    VZ_TRY(b.OpenObject());
    std::size_t index = 0;
    VZ_TRY(EncodeFields(b, v, FieldPlan<T>(), index, depth));
    return b.Close();
  } else {
    static_assert(sizeof(T) == 0, "type has no encoding in the binary format");
    return Ok();
  }
}

// ---- decoding ----

struct DecodeState {
  const AttributeIDTranslator* translator = nullptr;  // null: the process's
  std::string struct_name;  // record whose field is being filled
  std::string field_name;
  Error saved;  // the first recorded error

  // Records a mismatch; decoding goes on.
  void Record(Error err);
  void RecordType(std::string value, std::string type) {
    Record(MakeError<UnmarshalTypeError>(std::move(value), std::move(type)));
  }
  // A hook's UnmarshalTypeError gets the record field it was filling.
  Error HookError(Error err) const;
};

template <class T>
Result<void> DecodeValue(DecodeState& st, const Slice& v, T& out);

// Stores an integer given as its 64-bit pattern, when the target's width
// holds it.
template <class I>
bool StoreBits(std::uint64_t bits, I& out) {
  if constexpr (sizeof(I) == 8) {
    out = static_cast<I>(bits);
    return true;
  } else if constexpr (std::is_signed_v<I>) {
    const auto s = static_cast<std::int64_t>(bits);
    if (s < std::numeric_limits<I>::min() || s > std::numeric_limits<I>::max()) return false;
    out = static_cast<I>(s);
    return true;
  } else {
    if (bits > std::numeric_limits<I>::max()) return false;
    out = static_cast<I>(bits);
    return true;
  }
}

// A double for an integer target: truncated toward zero; its pattern, or
// nothing when out of range.
template <class I>
std::optional<std::uint64_t> DoubleBits(double d) {
  if (std::isnan(d)) return std::nullopt;
  const double t = std::trunc(d);
  constexpr double k263 = 9223372036854775808.0;
  constexpr double k264 = 18446744073709551616.0;
  if (t < -k263) return std::nullopt;
  if (std::is_signed_v<I> ? t >= k263 : t >= k264) return std::nullopt;
  if (t < 0) return static_cast<std::uint64_t>(static_cast<std::int64_t>(t));
  return static_cast<std::uint64_t>(t);
}

template <class T>
Result<void> StoreNumber(DecodeState& st, const Slice& v, T& out) {
  const ValueType vt = v.Type();
  if constexpr (std::is_same_v<T, Generic>) {
    if (vt == ValueType::UInt) {
      auto u = v.GetUInt();
      if (!u) return Failure(u.error());
      out.value = *u;
    } else if (vt == ValueType::Double) {
      auto d = v.GetDouble();
      if (!d) return Failure(d.error());
      out.value = *d;
    } else {
      auto i = v.GetInt();
      if (!i) return Failure(i.error());
      out.value = *i;
    }
    return Ok();
  } else if constexpr (std::is_floating_point_v<T>) {
    if (vt == ValueType::Double) {
      auto d = v.GetDouble();
      if (!d) return Failure(d.error());
      out = static_cast<T>(*d);
    } else if (vt == ValueType::UInt) {
      auto u = v.GetUInt();
      if (!u) return Failure(u.error());
      out = static_cast<T>(*u);
    } else {
      auto i = v.GetInt();
      if (!i) return Failure(i.error());
      out = static_cast<T>(*i);
    }
    return Ok();
  } else if constexpr (kIsInteger<T> || record::IsDuration<T>::value) {
    using I = std::conditional_t<record::IsDuration<T>::value, std::int64_t, T>;
    std::uint64_t bits = 0;
    std::string shown;
    if (vt == ValueType::Double) {
      auto d = v.GetDouble();
      if (!d) return Failure(d.error());
      shown = FormatDouble(*d);
      auto b = DoubleBits<I>(*d);
      if (!b) {
        st.RecordType("number " + shown, TypeName<T>());
        return Ok();
      }
      bits = *b;
    } else if (vt == ValueType::UInt) {
      auto u = v.GetUInt();
      if (!u) return Failure(u.error());
      bits = *u;
      shown = std::to_string(*u);
    } else {
      auto i = v.GetInt();
      if (!i) return Failure(i.error());
      bits = static_cast<std::uint64_t>(*i);
      shown = std::to_string(*i);
    }
    I value{};
    if (!StoreBits(bits, value)) {
      st.RecordType("number " + shown, TypeName<T>());
      return Ok();
    }
    if constexpr (record::IsDuration<T>::value) {
      out = std::chrono::duration_cast<T>(std::chrono::nanoseconds(value));
    } else {
      out = value;
    }
    return Ok();
  } else {
    // A number for a target that cannot hold one ends the decoding.
    return Failure(MakeError<UnmarshalTypeError>("number", TypeName<T>(), st.struct_name, st.field_name));
  }
}

template <class T>
Result<void> LiteralStore(DecodeState& st, const Slice& v, T& out) {
  switch (v.Type()) {
    case ValueType::Bool:
      if constexpr (std::is_same_v<T, bool>) {
        out = v.IsTrue();
      } else if constexpr (std::is_same_v<T, Generic>) {
        out.value = v.IsTrue();
      } else {
        st.RecordType("bool", TypeName<T>());
      }
      return Ok();
    case ValueType::Int:
    case ValueType::SmallInt:
    case ValueType::UInt:
    case ValueType::Double:
      return StoreNumber(st, v, out);
    case ValueType::String: {
      if constexpr (kIsString<T> || kIsBytes<T> || std::is_same_v<T, Generic>) {
        auto s = v.GetStringUTF8();
        if (!s) return Failure(s.error());
        if constexpr (record::kIsText<T>) {
          out.value = std::string(*s);
        } else if constexpr (kIsBytes<T>) {
          auto bytes = DecodeBase64(*s);
          if (!bytes) {
            st.Record(bytes.error());
          } else {
            out = std::move(*bytes);
          }
        } else if constexpr (std::is_same_v<T, Generic>) {
          out.value = std::string(*s);
        } else {
          out = std::string(*s);
        }
      } else {
        st.RecordType("string", TypeName<T>());
      }
      return Ok();
    }
    case ValueType::Binary: {
      if constexpr (kIsBytes<T> || std::is_same_v<T, Generic>) {
        auto bytes = v.GetBinary();
        if (!bytes) return Failure(bytes.error());
        if constexpr (kIsBytes<T>) {
          out.assign(bytes->begin(), bytes->end());
        } else {
          out.value = Generic::Bytes(bytes->begin(), bytes->end());
        }
      } else {
        st.RecordType("binary", TypeName<T>());
      }
      return Ok();
    }
    case ValueType::BCD:
      return Failure(UnknownBCD());
    default:
      return Ok();
  }
}

template <class T>
Result<void> DecodeArray(DecodeState& st, const Slice& v, T& out) {
  if constexpr (std::is_same_v<T, Generic>) {
    return GenericFromSlice(v, out, 0, st.translator);
  } else if constexpr (record::ListType<T> && !kIsString<T>) {
    auto it = NewArrayIterator(v);
    if (!it) return Failure(it.error());
    std::size_t i = 0;
    for (; it->IsValid(); ++i) {
      auto m = it->Value();
      if (!m) return Failure(m.error());
      if (i >= out.size()) out.resize(i + 1);
      VZ_TRY(DecodeValue(st, *m, out[i]));
      VZ_TRY(it->Next());
    }
    out.resize(i);
    return Ok();
  } else if constexpr (IsStdArray<T>::value) {
    auto it = NewArrayIterator(v);
    if (!it) return Failure(it.error());
    std::size_t i = 0;
    for (; it->IsValid(); ++i) {
      if (i < out.size()) {
        auto m = it->Value();
        if (!m) return Failure(m.error());
        VZ_TRY(DecodeValue(st, *m, out[i]));
      }
      VZ_TRY(it->Next());
    }
    for (; i < out.size(); ++i) out[i] = typename T::value_type{};
    return Ok();
  } else {
    st.RecordType("array", TypeName<T>());
    return Ok();
  }
}

// A map key from its text; false when the text does not fit the key type.
template <class K>
bool MapKey(std::string_view text, K& key) {
  if constexpr (std::is_same_v<K, std::string>) {
    key = std::string(text);
    return true;
  } else if constexpr (record::kIsText<K>) {
    key = K(std::string(text));
    return true;
  } else if constexpr (TextUnmarshaler<K>) {
    return static_cast<bool>(key.UnmarshalText(text));
  } else {
    static_assert(kIsInteger<K>, "map keys are texts, integers or types with UnmarshalText");
    if constexpr (std::is_signed_v<K>) {
      if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    }
    using Wide = std::conditional_t<std::is_signed_v<K>, std::int64_t, std::uint64_t>;
    Wide wide{};
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), wide);
    if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return false;
    return StoreBits(static_cast<std::uint64_t>(wide), key);
  }
}

template <record::Record R>
Result<void> DecodeFieldAt(DecodeState& st, const Slice& v, R& r, int target, int& index, bool& done);

// The value of a field with the "string" option: a String holding JSON.
template <class M>
Result<void> DecodeQuoted(DecodeState& st, const Slice& v, M& m) {
  std::string_view text;
  if (!v.IsString()) {
    auto s = v.GetStringUTF8();
    st.Record(New(fmt::format("json: invalid use of ,string struct tag, expected string, got {} in {} ({})",
                              String(v.Type()), TypeName<M>(), s ? std::string() : s.error().Text())));
  } else {
    auto s = v.GetStringUTF8();
    if (!s) return Failure(s.error());
    text = *s;
  }
  auto parsed = ParseJSONFromUTF8(text);
  if (!parsed) {
    st.Record(parsed.error());
    return Ok();
  }
  return DecodeValue(st, parsed->slice(), m);
}

template <record::Record R>
Result<void> DecodeFieldAt(DecodeState& st, const Slice& v, R& r, int target, int& index, bool& done) {
  Result<void> result;
  record::ForEachField(r, [&](const auto& f, auto& m) {
    if (done || !result) return;
    using M = std::remove_cvref_t<decltype(m)>;
    if constexpr (record::Record<M>) {
      if (f.is_inline()) {
        result = DecodeFieldAt(st, v, m, target, index, done);
        return;
      }
    }
    if (index++ != target) return;
    done = true;
    if constexpr (QuotableOf<M>::value) {
      if (f.quoted()) {
        result = DecodeQuoted(st, v, m);
        return;
      }
    }
    result = DecodeValue(st, v, m);
  });
  return result;
}

template <class T>
Result<void> DecodeObject(DecodeState& st, const Slice& v, T& out) {
  if constexpr (std::is_same_v<T, Generic>) {
    return GenericFromSlice(v, out, 0, st.translator);
  } else if constexpr (record::IsMap<T>::value || record::Record<T>) {
    auto it = NewObjectIterator(v);
    if (!it) return Failure(it.error());
    for (; it->IsValid();) {
      auto key = it->Key(true, st.translator);
      if (!key) return Failure(key.error());
      auto text = key->GetStringUTF8();
      if (!text) return Failure(text.error());
      auto value = it->Value();
      if (!value) return Failure(value.error());
      if constexpr (record::IsMap<T>::value) {
        typename T::mapped_type scratch{};
        VZ_TRY(DecodeValue(st, *value, scratch));
        typename T::key_type k{};
        if (!MapKey(*text, k)) {
          st.RecordType("number " + std::string(*text), TypeName<typename T::key_type>());
          return Ok();  // the rest of this object is not decoded
        }
        out.insert_or_assign(std::move(k), std::move(scratch));
      } else {
        const auto& plan = FieldPlan<T>();
        const int target = FindField(plan, *text);
        if (target >= 0) {
          std::string saved_struct = std::move(st.struct_name);
          std::string saved_field = std::move(st.field_name);
          st.struct_name = TypeName<T>();
          st.field_name = std::string(plan[target].name);
          int index = 0;
          bool done = false;
          auto r = DecodeFieldAt(st, *value, out, target, index, done);
          st.struct_name = std::move(saved_struct);
          st.field_name = std::move(saved_field);
          if (!r) return r;
        }
      }
      VZ_TRY(it->Next());
    }
    return Ok();
  } else {
    st.RecordType("object", TypeName<T>());
    return Ok();
  }
}

template <class T>
Result<void> DecodeValue(DecodeState& st, const Slice& v, T& out) {
  const ValueType vt = v.Type();
  switch (vt) {
    case ValueType::None:
    case ValueType::Illegal:
    case ValueType::Null:
    case ValueType::UTCDate:
    case ValueType::External:
    case ValueType::MinKey:
    case ValueType::MaxKey:
    case ValueType::Custom:
      return Ok();  // the target keeps what it held
    default:
      break;
  }
  if constexpr (record::IsOptional<T>::value) {
    if (!out.has_value()) out.emplace();
    return DecodeValue(st, v, *out);
  } else if constexpr (TBinUnmarshaler<T>) {
    if (auto r = out.UnmarshalTBin(v); !r) return Failure(st.HookError(r.error()));
    return Ok();
  } else if constexpr (JSONUnmarshaler<T> || std::is_same_v<T, record::RawJSON>) {
    auto text = v.JSONString();
    if (!text) return Failure(text.error());
    if constexpr (std::is_same_v<T, record::RawJSON>) {
      out.text = std::move(*text);
    } else {
      if (auto r = out.UnmarshalJSON(*text); !r) return Failure(st.HookError(r.error()));
    }
    return Ok();
  } else if constexpr (TextUnmarshaler<T> || std::is_same_v<T, record::Timestamp>) {
    if (vt == ValueType::String) {
      auto s = v.GetStringUTF8();
      if (!s) return Failure(s.error());
      if constexpr (std::is_same_v<T, record::Timestamp>) {
        auto ts = record::Timestamp::Parse(*s);
        if (!ts) return Failure(st.HookError(ts.error()));
        out = *ts;
      } else {
        if (auto r = out.UnmarshalText(*s); !r) return Failure(st.HookError(r.error()));
      }
    } else if (vt == ValueType::Array) {
      st.RecordType("array", TypeName<T>());
    } else if (vt == ValueType::Object) {
      st.RecordType("object", TypeName<T>());
    } else {
      st.RecordType(std::string(String(vt)), TypeName<T>());
    }
    return Ok();
  } else {
    if (vt == ValueType::Array) return DecodeArray(st, v, out);
    if (vt == ValueType::Object) return DecodeObject(st, v, out);
    return LiteralStore(st, v, out);
  }
}

}  // namespace internal

// Encodes a value as one TrenBin value.
template <class T>
Result<OwnedSlice> Marshal(const T& value) {
  Builder b;
  if (auto r = internal::EncodeValue(b, value, false, 0); !r) return Failure(WithStackHook(r.error()));
  auto bytes = b.Release();
  if (!bytes) return Failure(WithStackHook(bytes.error()));
  return OwnedSlice(std::move(*bytes));
}

// Writes one encoded value per Encode to a writer.
class Encoder {
 public:
  explicit Encoder(Writer& w) : w_(w) {}
  template <class T>
  Result<void> Encode(const T& value) {
    b_.Clear();
    if (auto r = internal::EncodeValue(b_, value, false, 0); !r) return Failure(WithStackHook(r.error()));
    auto n = b_.WriteTo(w_);
    if (!n) return Failure(n.error());
    return Ok();
  }

 private:
  Builder b_;
  Writer& w_;
};

// Decodes one value into *target (see the top of this file for the rules).
// Integer key ids are translated by `translator`, or by the process's
// translator when it is null.
template <class T>
Result<void> Unmarshal(const Slice& data, T* target, const AttributeIDTranslator* translator = nullptr) {
  if (target == nullptr) {
    return Failure(WithStackHook(
        MakeError<InvalidUnmarshalError>(InvalidUnmarshalError::Form::kNullReference, "*" + internal::TypeName<T>())));
  }
  internal::DecodeState st;
  st.translator = translator;
  if (auto r = internal::DecodeValue(st, data, *target); !r) return Failure(WithStackHook(r.error()));
  if (st.saved) return Failure(WithStackHook(st.saved));
  return Ok();
}

// Reads one value per Decode from a stream and decodes it.
class Decoder {
 public:
  explicit Decoder(Reader& r, const AttributeIDTranslator* translator = nullptr) : r_(r), translator_(translator) {}
  template <class T>
  Result<void> Decode(T* target) {
    auto value = SliceFromReader(r_);
    if (!value) return Failure(value.error());
    return Unmarshal(value->slice(), target, translator_);
  }

 private:
  Reader& r_;
  const AttributeIDTranslator* translator_;
};

}  // namespace vivodareze::trenbin
