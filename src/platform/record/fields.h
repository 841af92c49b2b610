// Field tables of records.
//
// A record (a plain struct of the REST interface, of the task model or of a
// database answer) declares its fields once:
//
//   struct Channels {
//     std::string Data;
//     std::string Control;
//     static constexpr auto Fields() {
//       using R = Channels;
//       return record::Table(record::MakeField("data", &R::Data, record::kOmitEmpty),
//                            record::MakeField("control", &R::Control, record::kOmitEmpty));
//     }
//   };
//
// That one table drives every encoding: the JSON reader and writer
// (platform/json/binding.h) and the binary document format walk it with
// ForEachField. The table only names the key, the member and the options;
// what a member's type means (text, integer, list, map, nested record,
// optional value, raw JSON, time stamp, duration) is read from the type.
//
// Where the type alone does not fix a member's JSON form (a state the server
// sends either as a text or as an object, an object left out when all its
// members are), the field names a codec of its own:
//
//   MakeField("state", &R::State).WithCodec<StateCodec>()
//
// A codec is a type with static members, called by the JSON binding in place
// of the type-driven coding of that one field:
//   Result<void> Read(const json::Value& value, M& member);  // not for null
//   Result<void> Write(json::Writer& w, const M& member);
//   bool Empty(const M& member);                             // for kOmitEmpty
// A codec that declares `static constexpr bool kReadsNull = true` is handed
// a null too (where null is a wrong value rather than "no value").
// The table only names the codec; its code lives with the record's JSON.
//
// Where an object carries members of its own choosing next to the known
// ones (a view's properties stand at the view's own level), a map field
// marked kRest holds them:
//
//   MakeField("", &R::Properties, kRest | kOmitEmpty)
//
// The binary document format knows neither codecs nor rest fields: a record
// that uses them gives itself JSON hooks (MarshalJSON / UnmarshalJSON), which
// that format goes through.
//
// This header includes no codec, so any record header may include it.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace vivodareze::record {

// Options of a field, combined with |.
enum Option : uint32_t {
  kNoOptions = 0,
  // Left out when written if the value is empty: "", 0, false, an empty list
  // or map, an absent optional, an empty raw value. Records and time stamps
  // are never empty.
  kOmitEmpty = 1u << 0,
  // The member is a record whose keys are written into and read from the
  // enclosing object directly (an embedded record); the key is unused.
  kInline = 1u << 1,
  // The "string" option: a boolean, number or text is written as a JSON text
  // that holds its JSON form ("5", "true", "\"a\"") and read back the same way.
  kQuoted = 1u << 2,
  // The value is a secret (key, token, password, JWT secret): masked forms of
  // the record show "<masked>" in its place when it is set. Codecs ignore it.
  kSecret = 1u << 3,
  // The member (a map with text keys) holds the object's members that no
  // other field of the table takes (by exact key), read from and written at
  // the record's own level; its own key is unused. Null members are not
  // kept; with kOmitEmpty, empty values are not written. A key another field
  // takes is never written from the map, so no key is written twice.
  kRest = 1u << 4,
};

// What a field is, apart from its member: one non-template type, so that
// its members are declared once and not again for every field of every
// record.
struct FieldInfo {
  std::string_view name;
  uint32_t options = kNoOptions;
  // The key in the binary document format when it differs from the JSON key.
  std::string_view binary_name = {};

  constexpr std::string_view BinaryName() const { return binary_name.empty() ? name : binary_name; }
  constexpr bool omit_empty() const { return (options & kOmitEmpty) != 0; }
  constexpr bool is_inline() const { return (options & kInline) != 0; }
  constexpr bool quoted() const { return (options & kQuoted) != 0; }
  constexpr bool secret() const { return (options & kSecret) != 0; }
  constexpr bool is_rest() const { return (options & kRest) != 0; }
};

// One entry of a record's field table; C is the field's own codec, or void.
template <class R, class M, class C = void>
struct Field : FieldInfo {
  using Record = R;
  using Member = M;
  using Codec = C;

  M R::*member;

  constexpr Field WithBinaryName(std::string_view n) const {
    Field f = *this;
    f.binary_name = n;
    return f;
  }
  // The same field, coded by Codec instead of by its type.
  template <class Codec>
  constexpr Field<R, M, Codec> WithCodec() const {
    return Field<R, M, Codec>{*this, member};
  }
  static constexpr bool kHasCodec = !std::is_void_v<C>;

  const M& Get(const R& r) const { return r.*member; }
  M& Get(R& r) const { return r.*member; }
};

template <class R, class M>
constexpr Field<R, M> MakeField(std::string_view name, M R::*member, uint32_t options = kNoOptions) {
  return Field<R, M>{FieldInfo{name, options, {}}, member};
}

// A record's field table: the fields in order. Built with Table(...), which
// keeps the fields as the captures of one closure: every file that includes
// a record header builds every table in it, and a closure costs the compiler
// one type per table where a holder with an entry type per field (or
// std::tuple, with its constrained constructors) cost one or more per field
// (hundreds of records, hundreds of files).
template <size_t N, class Holder>
struct FieldTable {
  Holder holder;
  static constexpr size_t kSize = N;

  // Calls fn(field...) with every field of the table, in order.
  template <class Fn>
  constexpr decltype(auto) Apply(Fn&& fn) const {
    return holder(fn);
  }
};

template <class... F>
constexpr auto Table(F... fields) {
  auto holder = [fields...](auto& fn) -> decltype(auto) { return fn(fields...); };
  return FieldTable<sizeof...(F), decltype(holder)>{holder};
}

// A record is a type with a static Fields() table.
template <class T>
concept Record = requires { T::Fields(); };

// Calls fn(field...) with the fields of R's table.
template <Record R, class Fn>
constexpr decltype(auto) ApplyFields(Fn&& fn) {
  return R::Fields().Apply(std::forward<Fn>(fn));
}

// Calls visit(field, member) for each field of the record, in table order.
template <Record R, class Visitor>
void ForEachField(R& record, Visitor&& visit) {
  ApplyFields<R>([&](const auto&... field) { (visit(field, field.Get(record)), ...); });
}
template <Record R, class Visitor>
void ForEachField(const R& record, Visitor&& visit) {
  ApplyFields<R>([&](const auto&... field) { (visit(field, field.Get(record)), ...); });
}

// Calls fn(key) with every JSON key the fields of R take, those of inline
// records included (a rest field takes none).
template <Record R, class Fn>
constexpr void ForEachKey(Fn&& fn) {
  ApplyFields<R>([&](const auto&... field) {
    (
        [&] {
          using M = typename std::remove_cvref_t<decltype(field)>::Member;
          if constexpr (Record<M>) {
            if (field.is_inline()) {
              ForEachKey<M>(fn);
              return;
            }
          }
          if (!field.is_rest()) fn(field.name);
        }(),
        ...);
  });
}

// Whether a field of R takes exactly this key.
template <Record R>
constexpr bool TakesKey(std::string_view key) {
  bool taken = false;
  ForEachKey<R>([&](std::string_view name) { taken = taken || name == key; });
  return taken;
}

// Number of entries in a record's table (inline records count as one).
template <Record R>
constexpr size_t FieldCount() {
  return decltype(R::Fields())::kSize;
}

// ---- Value types with a meaning of their own ----------------------------

// Base of the text enumerations (task types, statuses, roles, modes): on the
// wire a plain JSON text.
struct TextType {
  std::string value;

  TextType() = default;
  TextType(std::string v) : value(std::move(v)) {}  // NOLINT: texts convert freely
  TextType(const char* v) : value(v) {}             // NOLINT
  TextType(std::string_view v) : value(v) {}        // NOLINT

  const std::string& String() const { return value; }
  bool empty() const { return value.empty(); }
  friend bool operator==(const TextType& a, const TextType& b) { return a.value == b.value; }
};

// JSON kept as text: written embedded (compacted), read as the exact text of
// the value, so numbers and strings pass through unchanged. Empty means null.
struct RawJSON {
  std::string text;
  bool empty() const { return text.empty(); }
  friend bool operator==(const RawJSON&, const RawJSON&) = default;
};

// A list of JSON values kept as text, each a view into text the list holds a
// share of: the received message the values were read from, or the texts
// they were made of. A list read from a large message costs no string per
// value, and whoever holds the list (a copy shares it) holds the text its
// values point into. On the wire a JSON array of the values as they stand,
// each embedded as RawJSON is.
class RawJSONList {
 public:
  RawJSONList() = default;
  // Values that point into text `owner` keeps alive.
  RawJSONList(std::shared_ptr<const void> owner, std::vector<std::string_view> values)
      : owner_(std::move(owner)), values_(std::move(values)) {}
  // Takes the texts over (moved, not copied).
  explicit RawJSONList(std::vector<std::string> texts) {
    auto held = std::make_shared<const std::vector<std::string>>(std::move(texts));
    values_.assign(held->begin(), held->end());
    owner_ = std::move(held);
  }

  size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }
  std::string_view operator[](size_t i) const { return values_[i]; }
  auto begin() const { return values_.begin(); }
  auto end() const { return values_.end(); }
  // The values, valid while this list (or a copy of it) is held.
  const std::vector<std::string_view>& Views() const { return values_; }

  // Equal values, wherever they are held.
  friend bool operator==(const RawJSONList& a, const RawJSONList& b) { return a.values_ == b.values_; }

 private:
  std::shared_ptr<const void> owner_;
  std::vector<std::string_view> values_;
};

// Lists of a few texts each (a document's key and its revision, say), the
// texts of all the lists in one vector and each list marked by where it
// ends: thousands of them read from a message take no allocation per list.
// On the wire an array of arrays of strings, as a vector of vectors of
// strings.
class TextLists {
 public:
  TextLists() = default;
  TextLists(std::initializer_list<std::initializer_list<std::string>> lists) {
    for (const auto& list : lists) push_back(list);
  }
  // Takes the lists' texts over (moved, not copied).
  TextLists(std::vector<std::vector<std::string>> lists) {
    size_t texts = 0;
    for (const auto& list : lists) texts += list.size();
    texts_.reserve(texts);
    ends_.reserve(lists.size());
    for (auto& list : lists) {
      for (std::string& text : list) texts_.push_back(std::move(text));
      ends_.push_back(texts_.size());
    }
  }
  // The texts of all the lists in order, and where each list ends among
  // them (ascending, none past the last text).
  TextLists(std::vector<std::string> texts, std::vector<size_t> ends)
      : texts_(std::move(texts)), ends_(std::move(ends)) {}

  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::span<std::string> operator[](size_t i) { return std::span(texts_).subspan(Begin(i), ends_[i] - Begin(i)); }
  std::span<const std::string> operator[](size_t i) const {
    return std::span(texts_).subspan(Begin(i), ends_[i] - Begin(i));
  }
  void push_back(std::span<const std::string> list) {
    texts_.insert(texts_.end(), list.begin(), list.end());
    ends_.push_back(texts_.size());
  }
  void push_back(std::initializer_list<std::string> list) { push_back(std::span(list.begin(), list.size())); }
  void pop_back() {
    ends_.pop_back();
    texts_.resize(ends_.empty() ? 0 : ends_.back());
  }

  friend bool operator==(const TextLists&, const TextLists&) = default;

 private:
  size_t Begin(size_t i) const { return i == 0 ? 0 : ends_[i - 1]; }

  std::vector<std::string> texts_;
  std::vector<size_t> ends_;
};

// A record without fields, for maps whose values are empty objects.
struct Empty {
  static constexpr auto Fields() { return Table(); }
  friend bool operator==(const Empty&, const Empty&) = default;
};

// ---- Type traits the codecs share ----------------------------------------

template <class T>
inline constexpr bool kIsText = std::is_base_of_v<TextType, T>;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

template <class T>
struct IsDuration : std::false_type {};
template <class Rep, class Period>
struct IsDuration<std::chrono::duration<Rep, Period>> : std::true_type {};

// Lists: std::vector and types derived from it (Endpoint).
template <class T>
concept ListType = !std::is_same_v<T, std::string> && requires(T& t, const T& c) {
  typename T::value_type;
  t.push_back(std::declval<typename T::value_type>());
  c.begin();
  c.end();
  c.size();
  t.clear();
} && !IsMap<T>::value;

}  // namespace vivodareze::record
