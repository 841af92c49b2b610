// The definitions behind apply.h and poll.h. Include only from the .cpp of a
// tree type (or a test), next to VZ_AGENCY_TREE_DEFINE(T).
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agencypoll/poll/apply.h"
#include "agencypoll/poll/poll.h"
#include "platform/json/binding.h"

namespace vivodareze::agencypoll::poll {
namespace internal {

using Keys = std::span<const std::string>;

// A table key is either a std::string or a text type of the record library, which keeps its text
// in `value`; WalkNode fills both kinds.
template <class T>
inline constexpr bool kTextKey = std::is_same_v<T, std::string> || record::kIsText<T>;

// The kind of a node as the error texts name it.
template <class T>
std::string KindName() {
  // The order of the branches matters. bool is an integral type too and would otherwise be named
  // by its size, and int64_t must be caught before the sized branch to be called "int" and not
  // "int64".
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, int64_t>) return "int";
  else if constexpr (std::is_same_v<T, uint64_t>) return "uint64";
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) return fmt::format("int{}", sizeof(T) * 8);
  else if constexpr (std::is_integral_v<T>) return fmt::format("uint{}", sizeof(T) * 8);
  else if constexpr (std::is_floating_point_v<T>) return fmt::format("float{}", sizeof(T) * 8);
  else if constexpr (std::is_same_v<T, std::string> || record::kIsText<T>) return "string";
  else if constexpr (std::is_same_v<T, record::RawJSON>) return "interface";
  else if constexpr (record::IsOptional<T>::value) return "ptr";
  else if constexpr (record::IsMap<T>::value) return "map";
  else if constexpr (record::ListType<T>) return "slice";
  else if constexpr (record::Record<T>) return "struct";
  else return "unknown";
}

// JSON text into a fresh value of the node's type; record members are
// matched exactly by their JSON names, unknown members ignored.
template <class T>
Result<T> Decode(std::string_view raw) {
  // Decoding never touches the node itself. Members absent from the text therefore fall back to
  // their defaults, and a text that does not decode leaves the tree unchanged.
  T fresh{};
  auto r = json::Read(raw, fresh, json::ReadOptions{json::KeyMatch::kExact});
  if (!r) return Failure(r.error());
  return fresh;
}

// Compares two JSON texts by value and not by spelling: 1 and 1.0 count as equal.
bool RawEqual(std::string_view a, std::string_view b);

// Only the two 64-bit integer types can be changed. Narrower ones fail with a mismatch that
// depends on their sign, so an int32_t gives "expected int, got int32"; bool is kept out of the
// integer branches and ends in the last one.
template <class T>
Result<void> ChangeInteger(T& node, int64_t step) {
  if constexpr (std::is_same_v<T, int64_t>) {
    node += step;
    return Ok();
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    // The cast turns a negative step into its value modulo 2^64, so adding it subtracts. With node
    // 1 and step -2 the result wraps to 18446744073709551615.
    node += static_cast<uint64_t>(step);
    return Ok();
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>) {
    return Failure(Errorf("Type mismatch: expected int, got {}", KindName<T>()));
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    return Failure(Errorf("Type mismatch: expected uint64, got {}", KindName<T>()));
  } else {
    return Failure(Errorf("Unsupported type of {}", KindName<T>()));
  }
}

// The operation at the node the path named ("delete" is the walk's own).
template <class T>
Result<void> Operate(T& node, std::string_view op, const Item& item, int64_t step) {
  using transaction::kDecrement, transaction::kErase, transaction::kIncrement, transaction::kPop, transaction::kPush;
  // Handled before the node's type is looked at, so that set and replace, which do the same thing,
  // work on lists, records and leaves alike.
  if (op == transaction::kSet || op == transaction::kReplace) {
    auto fresh = Decode<T>(item.GetData());
    if (!fresh) return Failure(fresh.error());
    node = std::move(*fresh);
    return Ok();
  }
  // A decrement is an increment by the negated step.
  if (op == kIncrement || op == kDecrement) return ChangeInteger(node, op == kIncrement ? step : -step);
  // A dynamic value counts as a leaf here, even when its text is a JSON array: pushing onto it
  // fails, while a list whose elements are dynamic values is fine.
  if constexpr (record::ListType<T> && !std::is_same_v<T, record::RawJSON>) {
    using E = typename T::value_type;
    if (op == kPush) {
      auto elem = Decode<E>(item.GetData());
      if (!elem) return Failure(elem.error());
      node.push_back(std::move(*elem));
      return Ok();
    }
    // Comes after push, which must work on an empty list. Pop and erase both fail on one, and
    // erase does so before its pos or val is read.
    if (node.empty()) return Failure(New("Slice is already empty"));
    if (op == kPop) {
      node.pop_back();
      return Ok();
    }
    // erase
    if (!item.GetPosition().empty()) {
      // A position wins over a value when the item has both.
      auto pos = Decode<int64_t>(item.GetPosition());
      if (!pos) return Failure(pos.error());
      // Positions count from 0, so a list of 4 accepts 0 to 3. The list is not empty here, and the
      // size is cast so that both sides of the comparison are signed.
      if (*pos < 0 || *pos > static_cast<int64_t>(node.size()) - 1) {
        return Failure(Errorf("pos field is not valid: value len is {} but pos is {}", node.size(), *pos));
      }
      node.erase(node.begin() + *pos);
      return Ok();
    }
    if (!item.GetValue().empty()) {
      if constexpr (std::is_same_v<E, record::RawJSON>) {
        // Removes all equal elements; finding none is still a success.
        std::erase_if(node, [&](const E& e) { return RawEqual(e.text, item.GetValue()); });
        return Ok();
      } else {
        auto wanted = Decode<E>(item.GetValue());
        if (!wanted) return Failure(wanted.error());
        // Typed elements are compared through their JSON form, so they need no operator==. The
        // wanted value is decoded and written again to give it the same form as the elements,
        // without unknown members, for instance. An element that cannot be written is kept.
        auto wanted_text = json::Write(*wanted);
        std::erase_if(node, [&](const E& e) {
          auto text = json::Write(e);
          return text && wanted_text && RawEqual(*text, *wanted_text);
        });
        return Ok();
      }
    }
    return Failure(New("Erase operation should have pos or val fields non-empty"));
  } else {
    // Push, pop and erase are what is left at this point: ApplyItem lets no unknown operation
    // through, and delete is done by the walk.
    if (op == kErase) return Failure(New("Only Slice is supported"));
    return Failure(New("Only Slice or Array are supported"));
  }
}

// kRemove stands for delete alone and kExtract for the other operations. The mode also selects the
// "remove failed" or "extract failed" prefix of the error.
enum class Mode { kExtract, kRemove };

// What stays the same on all levels of one walk. It holds a view and a reference to things owned
// by ApplyItem or its caller, so it must not outlive that call.
struct Walk {
  Mode mode;
  std::string_view op;
  const Item& item;
  int64_t step;
};

template <class T>
Result<void> WalkNode(T& node, Keys keys, const Walk& w);

// The last step onto a record member: optional nodes are given a fresh value
// that is kept only when the operation succeeds.
template <class M>
Result<void> AtMember(M& member, const Walk& w) {
  // A member of a record cannot go away, so delete resets it to its default; an optional becomes
  // empty.
  if (w.mode == Mode::kRemove) {
    member = M{};
    return Ok();
  }
  if constexpr (record::IsOptional<M>::value) {
    // Decodes into the optional as a whole, whereas the operations below work on the value inside
    // it.
    if (w.op == transaction::kSet || w.op == transaction::kReplace) return Operate(member, w.op, w.item, w.step);
    // An empty optional starts from its value type's default, so an increment by 3 gives 3.
    typename M::value_type value = member ? *member : typename M::value_type{};
    auto r = Operate(value, w.op, w.item, w.step);
    if (r) member = std::move(value);
    return r;
  } else {
    // Needs no copy, because Operate reports its failures before it changes the node.
    return Operate(member, w.op, w.item, w.step);
  }
}

template <class T>
Result<void> WalkNode(T& node, Keys keys, const Walk& w) {
  // keys must not be empty. The recursion keeps to this by going deeper only when more than one
  // step is left.
  const std::string& key = keys.front();
  const bool last = keys.size() == 1;
  if constexpr (record::IsMap<T>::value) {
    using K = typename T::key_type;
    using V = typename T::mapped_type;
    // Tables with other key types still compile as part of a tree, but a path into one fails, even
    // for delete.
    if constexpr (!kTextKey<K>) {
      return Failure(New("Invalid key type"));
    } else {
      K k{};
      if constexpr (std::is_same_v<K, std::string>) k = key;
      else k.value = key;
      // Deleting an entry that is not there succeeds.
      if (last && w.mode == Mode::kRemove) {
        node.erase(k);
        return Ok();
      }
      auto it = node.find(k);
      // Works on a copy that is stored only after the rest of the walk has succeeded, so a failure
      // neither changes an entry nor creates one. A missing entry starts as a default value:
      // setting /nested/a/Version to 3 without an "a" creates it with that Version.
      V copy = it == node.end() ? V{} : it->second;
      auto r = last ? Operate(copy, w.op, w.item, w.step) : WalkNode(copy, keys.subspan(1), w);
      if (!r) return r;
      node.insert_or_assign(std::move(k), std::move(copy));
      return Ok();
    }
  } else if constexpr (record::Record<T>) {
    bool found = false;
    Result<void> r = Ok();
    record::ForEachField(node, [&](const auto& field, auto& member) {
      // The loop over the fields cannot be left early, so `found` turns the remaining calls into
      // no-ops.
      if (found || field.name != key) return;
      found = true;
      using M = std::remove_cvref_t<decltype(member)>;
      if (last) {
        r = AtMember(member, w);
      } else {
        r = WalkNode<M>(member, keys.subspan(1), w);
      }
    });
    return r;  // no such member: the tree does not model the key
  } else {
    // Leaves, lists and optionals end up here when the path goes on below them. /Plan/Version/x,
    // for example, arrives at the uint64 with [x] left over.
    return Failure(Errorf("Unknown kind {} for keys [{}]", KindName<T>(), fmt::join(keys, " ")));
  }
}

}  // namespace internal

template <class T>
Result<void> ApplyItem(T& tree, std::string_view key_path, const Item& item) {
  const std::string op(item.Operation());
  // Called on failure only, since it prints the whole tree. It runs after the walk, but a failed
  // walk leaves the tree as it was, so the text also shows the state before the item.
  auto context = [&] {
    auto tree_text = json::Write(tree);
    return fmt::format("key {}, val: {}, item: {} (op {})", key_path,
                       tree_text ? *tree_text : std::string("<unprintable>"), item.Text(), op);
  };
  // These two change nothing and succeed whatever the path is.
  if (op == transaction::kObserve || op == transaction::kUnobserve) return Ok();
  // Checked before the walk, so an unknown operation fails even on a key the tree does not model
  // and its error names no walk phase.
  const bool known = op == transaction::kSet || op == transaction::kReplace || op == transaction::kDelete ||
                     op == transaction::kPush || op == transaction::kPop || op == transaction::kErase ||
                     op == transaction::kIncrement || op == transaction::kDecrement;
  if (!known) return Failure(Wrap(Errorf("Unknown operation \"{}\"", op), context()));
  int64_t step = 1;
  // Without data the step stays 1. The step is decoded before the walk, so a bad one is reported
  // without "extract failed".
  if ((op == transaction::kIncrement || op == transaction::kDecrement) && !item.GetData().empty()) {
    auto s = internal::Decode<int64_t>(item.GetData());
    if (!s) return Failure(Wrap(s.error(), context()));
    step = *s;
  }
  // The walk sees spans into this vector, so it has to live until WalkNode returns.
  auto keys = PrepareKey(key_path);
  internal::Walk w{op == transaction::kDelete ? internal::Mode::kRemove : internal::Mode::kExtract, op, item, step};
  auto r = internal::WalkNode(tree, internal::Keys(keys), w);
  if (!r) {
    // The inner wrap names the phase and the outer one the key, tree and item, so the text reads
    // from the context down to the cause.
    return Failure(Wrap(Wrap(r.error(), w.mode == internal::Mode::kRemove ? "remove failed" : "extract failed"),
                        context()));
  }
  return Ok();
}

template <class T>
Result<void> ApplyItemSet(T& tree, const ItemSet& items) {
  // Items go straight into the tree with no rollback: those applied before the failing one stay
  // applied.
  for (const auto& [key, item] : items) VZ_TRY(ApplyItem(tree, key, item));
  return Ok();
}

template <class T>
Result<void> Response<T>::ReadJSON(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return Failure(parsed.error());
  if (parsed->kind() != json::Kind::kObject) return Failure(Errorf("json: cannot read {} as a poll answer", json::KindName(parsed->kind())));
  const json::Value* result = parsed->Find("result");
  // An answer without a result is valid and clears the result of an earlier read.
  if (result == nullptr || result->is_null()) {
    this->result.reset();
    return Ok();
  }
  if (result->kind() != json::Kind::kObject) return Failure(New("json: \"result\" is not an object"));
  // Filled on the side and moved into place at the very end, so a failure below keeps the earlier
  // result.
  PollResult<T> out;
  // Parses the number's own digits and not a double, so indexes above 2^53 stay exact. The whole
  // text must be consumed: 1.0, 1e3 and -1 are refused, as is a number beyond 64 bits.
  auto number = [](const json::Value& v, uint64_t& n) -> Result<void> {
    auto t = v.number_text();
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (v.kind() != json::Kind::kNumber || ec != std::errc() || p != t.data() + t.size())
      return Failure(Errorf("json: cannot read {} as an unsigned integer", v.raw()));
    return Ok();
  };
  if (const auto* v = result->Find("commitIndex"); v != nullptr && !v->is_null()) VZ_TRY(number(*v, out.CommitIndex));
  if (const auto* v = result->Find("firstIndex"); v != nullptr && !v->is_null()) {
    uint64_t n = 0;
    VZ_TRY(number(*v, n));
    out.FirstIndex = n;
  }
  // The tree and the log are read independently; an answer may have both, one or neither.
  if (const auto* v = result->Find("readDB"); v != nullptr && !v->is_null()) {
    auto tree = internal::Decode<T>(v->raw());
    if (!tree) return Failure(Wrap(tree.error(), "readDB"));
    out.ReadDB = std::move(*tree);
  }
  if (const auto* v = result->Find("log"); v != nullptr && !v->is_null()) {
    if (v->kind() != json::Kind::kArray) return Failure(New("json: \"log\" is not a list"));
    // Patches keep the order of the list, and one that cannot be read fails the whole answer.
    for (const auto& entry : v->items()) {
      auto patch = ReadPatch(entry);
      if (!patch) return Failure(patch.error());
      out.Log.push_back(std::move(*patch));
    }
  }
  this->result = std::move(out);
  return Ok();
}

}  // namespace vivodareze::agencypoll::poll

// Instantiates the walker and the poll answer for one tree type; use once in
// the tree's .cpp, at namespace scope.
#define VZ_AGENCY_TREE_DEFINE(T)                                                                      \
  template ::vivodareze::Result<void> vivodareze::agencypoll::poll::ApplyItem<T>(                       \
      T&, std::string_view, const ::vivodareze::agencypoll::poll::Item&);                               \
  template ::vivodareze::Result<void> vivodareze::agencypoll::poll::ApplyItemSet<T>(                    \
      T&, const ::vivodareze::agencypoll::poll::ItemSet&);                                              \
  template struct vivodareze::agencypoll::poll::Response<T>;
