// Bodies and targets of any value with a JSON form.
//
// BodyOf(value) and TargetOf(&variable) wrap program values for requests
// and responses. JSON comes from the platform's record codec (records in
// declaration order, map members in name order, "<", ">" and "&" escaped);
// a type may bring its own JSON (MarshalJSON/UnmarshalJSON members) and its
// own binary form (MarshalTBin/UnmarshalTBin). Other values reach the binary
// document format by converting their JSON, so both encodings carry the same
// members.
//
// This header instantiates code per type: include it from .cpp files.
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "platform/json/binding.h"
#include "platform/json/text_reader.h"
#include "platform/json/writer.h"
#include "quorvex/body.h"
#include "quorvex/target.h"
#include "trenbin/codec.h"
#include "trenbin/parser.h"

namespace vivodareze::quorvex {
namespace codec_internal {

// The method must be const and return exactly Result<std::string>. With another signature the type
// does not fail to compile here; it just falls through to the later branches of ToJSON.
template <class T>
concept OwnJSON = requires(const T& v) {
  { v.MarshalJSON() } -> std::same_as<Result<std::string>>;
};
template <class T>
concept OwnJSONReader = requires(T& v, std::string_view s) {
  { v.UnmarshalJSON(s) } -> std::same_as<Result<void>>;
};
template <class T>
concept OwnTBin = requires(const T& v) {
  { v.MarshalTBin() } -> std::same_as<Result<trenbin::OwnedSlice>>;
};

// Types that may be empty and are otherwise looked through to the value they hold. Raw pointers do
// not count.
template <class T>
struct IsPointerLike : std::false_type {};
template <class T>
struct IsPointerLike<std::optional<T>> : std::true_type {};
template <class T>
struct IsPointerLike<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsPointerLike<std::unique_ptr<T>> : std::true_type {};

// Limited to std::string keys because MapJSON quotes the key as it is and DecodeObject builds the
// key from the member name.
template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};

// A byte vector is one value, not a list: it goes to json::Write whole, and size, At and Size do
// not offer its elements.
template <class T>
inline constexpr bool kIsBytes = std::is_same_v<T, std::vector<std::uint8_t>>;
template <class T>
inline constexpr bool kIsList = record::ListType<T> && !kIsBytes<T>;

// Declared ahead because ListJSON and MapJSON call it for their elements while it calls them for
// nested containers.
template <class T>
Result<std::string> ToJSON(const T& v);

template <class T>
Result<std::string> ListJSON(const T& list) {
  std::string out = "[";
  bool first = true;
  // The comma goes before every element but the first, so {1, 2} gives [1,2] and an empty list
  // gives []. The first element that fails ends the walk, and the text built so far is dropped.
  for (const auto& item : list) {
    auto text = ToJSON(item);
    if (!text) return text;
    if (!first) out += ',';
    first = false;
    out += *text;
  }
  out += ']';
  return out;
}

template <class M>
Result<std::string> MapJSON(const M& map) {
  // std::map with text keys runs in byte order, the order JSON maps use.
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : map) {
    auto text = ToJSON(v);
    if (!text) return text;
    if (!first) out += ',';
    first = false;
    json::AppendQuoted(out, k);
    out += ':';
    out += *text;
  }
  out += '}';
  return out;
}

// JSON of a value; lists and maps are walked here so that their elements may
// be Bodies or bring their own JSON.
template <class T>
Result<std::string> ToJSON(const T& v) {
  // The order of the branches decides: a type with its own MarshalJSON uses it even if it is also
  // a list or a map, and json::Write gets only what no earlier branch took.
  if constexpr (std::is_same_v<T, Body>) {
    return v.JSON();
  } else if constexpr (OwnJSON<T>) {
    return v.MarshalJSON();
  } else if constexpr (IsPointerLike<T>::value) {
    if (!v) return std::string("null");
    return ToJSON(*v);
  } else if constexpr (kIsList<T>) {
    return ListJSON(v);
  } else if constexpr (IsStringMap<T>::value) {
    return MapJSON(v);
  } else {
    return json::Write(v);
  }
}

// Pointers are looked through, so an optional<int> holding 5 is kNumber and an empty one is kNull.
// bool has to be tested before the arithmetic types, since it is one of them. A record with its
// own MarshalJSON, such as DatabaseInventory, is kBytes and not kRecord.
template <class T>
Body::Kind KindOf(const T& v) {
  if constexpr (std::is_same_v<T, Body>) {
    return v.kind();
  } else if constexpr (IsPointerLike<T>::value) {
    if (!v) return Body::Kind::kNull;
    return KindOf(*v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return Body::Kind::kBool;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return Body::Kind::kNumber;
  } else if constexpr (std::is_same_v<T, std::string> || record::kIsText<T>) {
    return Body::Kind::kString;
  } else if constexpr (kIsBytes<T> || OwnJSON<T>) {
    return Body::Kind::kBytes;
  } else if constexpr (kIsList<T>) {
    return Body::Kind::kList;
  } else if constexpr (record::IsMap<T>::value) {
    return Body::Kind::kMap;
  } else {
    return Body::Kind::kRecord;
  }
}

inline std::string KindText(Body::Kind k) {
  switch (k) {
    case Body::Kind::kNull: return "ptr";
    case Body::Kind::kBool: return "bool";
    case Body::Kind::kNumber: return "int";
    case Body::Kind::kString: return "string";
    case Body::Kind::kBytes: return "slice";
    case Body::Kind::kList: return "slice";
    case Body::Kind::kMap: return "map";
    case Body::Kind::kRecord: return "struct";
  }
  return "invalid";
}

// The "_key" field of a record, as Body::Impl::KeyField tells it.
template <class R>
std::optional<Result<std::string>> KeyFieldOf(const R& r) {
  // No value means there is no "_key" field to speak of; a failure inside the value means the
  // field exists but is not text. Callers need to keep the two apart.
  if constexpr (record::Record<R>) {
    std::optional<Result<std::string>> out;
    record::ForEachField(r, [&](const auto& field, const auto& member) {
      // The first match wins, and later fields are passed over once out is set. Inline fields are
      // skipped whatever their name.
      if (out || field.is_inline() || field.name != "_key") return;
      using M = std::remove_cvref_t<decltype(member)>;
      if constexpr (std::is_same_v<M, std::string>) {
        out = member;
      } else if constexpr (record::kIsText<M>) {
        out = member.value;
      } else {
        out = Result<std::string>(Failure(New("Document '_key' must be a string")));
      }
    });
    return out;
  } else {
    return std::nullopt;
  }
}

// Owns its value and answers the Body questions from it by type, at compile time where possible.
template <class T>
class ValueBody : public Body::Impl {
 public:
  explicit ValueBody(T v) : v_(std::move(v)) {}
  Body::Kind kind() const override { return KindOf(v_); }
  std::string KindName() const override {
    // Floating-point types are named here because KindOf folds them into kNumber, which KindText
    // would call "int".
    if constexpr (std::is_floating_point_v<T>) return "float64";
    return KindText(kind());
  }
  Result<std::string> JSON() const override { return ToJSON(v_); }
  Result<trenbin::OwnedSlice> TrenBin() const override {
    if constexpr (OwnTBin<T>) {
      return v_.MarshalTBin();
    } else {
      // Without a binary form of its own, the value takes the general route of the base class.
      return Body::Impl::TrenBin();
    }
  }
  size_t size() const override {
    if constexpr (kIsList<T>) {
      return v_.size();
    } else if constexpr (IsPointerLike<T>::value) {
      // A pointer to a list counts the elements of that list, and a null one counts 0, which
      // agrees with At.
      if constexpr (kIsList<std::remove_cvref_t<decltype(*v_)>>) return v_ ? v_->size() : 0;
      return 0;
    } else {
      return 0;
    }
  }
  Body At(size_t i) const override;
  std::optional<Result<std::string>> KeyField() const override {
    if constexpr (IsPointerLike<T>::value) {
      if (!v_) return std::nullopt;
      return KeyFieldOf(*v_);
    } else {
      return KeyFieldOf(v_);
    }
  }

 private:
  T v_;
};

// A type with its own UnmarshalJSON never sees the options, so key matching is then up to that
// method.
template <class T>
Result<void> ReadJSON(std::string_view text, T& out, json::ReadOptions options = {}) {
  if constexpr (OwnJSONReader<T>) {
    return out.UnmarshalJSON(text);
  } else {
    return json::Read(text, out, options);
  }
}

// Holds a plain pointer to the caller's variable and owns nothing. The methods are const yet write
// to the variable, because const covers only the pointer itself.
template <class T>
class VariableTarget : public Target::Impl {
 public:
  explicit VariableTarget(T* p) : p_(p) {}

  Result<void> DecodeJSON(std::string_view text, const json::ReadOptions& options) const override {
    return ReadJSON(text, *p_, options);
  }

  Result<void> DecodeObject(std::string_view text) const override {
    if constexpr (IsStringMap<T>::value) {
      // Member by member into the map that is there: earlier entries the
      // body does not name stay, a null member removes its entry.
      json::TextReader r(text);
      r.Enter();
      std::string_view raw_key;
      while (r.NextMember(raw_key)) {
        // Decoded first, so that the look-up uses the real name and not its escaped spelling.
        std::string key = json::Decoded(raw_key);
        if (r.Peek() == json::Kind::kNull) {
          (void)r.Skip();
          p_->erase(key);
          continue;
        }
        // A fresh value for each member, so the new entry replaces the old one instead of merging
        // into it. With {a:1, b:2} in the map, the body {"b":null,"c":3} leaves {a:1, c:3}. If a
        // member fails to read, those before it have already been applied.
        typename T::mapped_type v{};
        if (auto read = ReadJSON(r.Skip(), v); !read) return read;
        (*p_)[std::move(key)] = std::move(v);
      }
      return Ok();
    } else if constexpr (record::Record<T>) {
      // Member names must match exactly here, whatever options DecodeJSON would be given.
      return ReadJSON(text, *p_, json::ReadOptions{json::KeyMatch::kExact});
    } else {
      return Failure(Errorf("json: cannot decode an object into a value of type {}", trenbin::internal::TypeName<T>()));
    }
  }

  Result<void> DecodeTrenBin(trenbin::Slice value) const override { return trenbin::Unmarshal(value, p_); }

  std::optional<Target> At(size_t i) const override;
  // No value means the variable cannot be addressed by index, which differs from a vector that has
  // 0 elements.
  std::optional<size_t> Size() const override {
    if constexpr (record::IsVector<T>::value && !kIsBytes<T>) return p_->size();
    return std::nullopt;
  }
  void Reset() const override { *p_ = T{}; }

 private:
  T* p_;
};

}  // namespace codec_internal

// Takes the value by copy or move, so later changes to the caller's own object do not show in the
// body.
template <class T>
Body BodyOf(T value) {
  return Body(std::make_shared<codec_internal::ValueBody<T>>(std::move(value)));
}

// The variable must outlive the target, which keeps only its address. A null pointer gives an
// empty Target, so VariableTarget can dereference without checking.
template <class T>
Target TargetOf(T* variable) {
  if (variable == nullptr) return Target();
  return Target(std::make_shared<codec_internal::VariableTarget<T>>(variable));
}

namespace codec_internal {

// Defined after BodyOf because it wraps the element with it. The element is copied into its own
// body, and an index past the end or a null pointer gives an empty Body.
template <class T>
Body ValueBody<T>::At(size_t i) const {
  if constexpr (kIsList<T>) {
    if (i >= v_.size()) return Body();
    return BodyOf(*(v_.begin() + static_cast<std::ptrdiff_t>(i)));
  } else if constexpr (IsPointerLike<T>::value) {
    if constexpr (kIsList<std::remove_cvref_t<decltype(*v_)>>) {
      if (!v_ || i >= v_->size()) return Body();
      return BodyOf(*(v_->begin() + static_cast<std::ptrdiff_t>(i)));
    }
    return Body();
  } else {
    return Body();
  }
}

template <class T>
std::optional<Target> VariableTarget<T>::At(size_t i) const {
  if constexpr (record::IsVector<T>::value && !kIsBytes<T>) {
    // Grows the vector to reach the index: At(3) on one element resizes to 4, with the slots in
    // between value-initialized. The target returned points into the vector's storage.
    if (p_->size() <= i) p_->resize(i + 1);
    return TargetOf(&(*p_)[i]);
  } else {
    return std::nullopt;
  }
}

}  // namespace codec_internal
}  // namespace vivodareze::quorvex
