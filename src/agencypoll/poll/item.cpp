/*
 * Reads agency log entries into items, splits agency key paths and compares raw JSON texts by
 * value. ReadPatch checks one entry and passes each member of its query to Item::FromJSON, which
 * stores the operands as JSON text and does not interpret them. Text() turns an item back into one
 * object. RawEqual parses both texts and compares the two trees recursively.
 */
#include "agencypoll/poll/item.h"

#include <charconv>
#include <cstdlib>

#include "platform/json/writer.h"

namespace vivodareze::agencypoll::poll {

Item Item::FromJSON(const json::Value& value) {
  if (value.kind() == json::Kind::kObject) {
    const json::Value* op = value.Find("op");
    const json::Value* data = value.Find("new");
    // An "op" of another kind makes the object plain data: {"op":5,"new":1} becomes a set of that
    // whole object.
    bool readable = op == nullptr || op->is_null() || op->kind() == json::Kind::kString;
    if (readable && (op != nullptr || data != nullptr)) {
      ItemLazy lazy;
      // A missing or null "op" leaves Op empty, which Operation() reports as "set".
      if (op != nullptr && !op->is_null()) lazy.Op.value = op->string();
      if (data != nullptr) lazy.New = std::string(data->raw());
      if (const auto* pos = value.Find("pos")) lazy.Pos = std::string(pos->raw());
      if (const auto* val = value.Find("val")) lazy.Val = std::string(val->raw());
      return Item(std::move(lazy));
    }
  }
  ItemLazy set;
  set.New = std::string(value.raw());
  return Item(std::move(set));
}

std::string Item::Text() const {
  json::Writer w;
  w.BeginObject();
  w.Key("op");
  w.String(Operation());
  for (const auto& [key, raw] : {std::pair{"new", &lazy_.New}, {"pos", &lazy_.Pos}, {"val", &lazy_.Val}}) {
    if (raw->empty()) continue;
    w.Key(key);
    // Text that the writer refuses as raw JSON is written as a quoted string instead, so the
    // member still shows up.
    if (!w.Raw(*raw)) w.String(*raw);
  }
  w.EndObject();
  return w.Take();
}

Result<Patch> ReadPatch(const json::Value& value) {
  if (value.kind() != json::Kind::kObject) return Failure(Errorf("log entry is not an object: {}", value.raw()));
  Patch p;
  if (const auto* index = value.Find("index"); index != nullptr && !index->is_null()) {
    auto t = index->number_text();
    // For an unsigned target from_chars takes no minus sign and stops at the first non-digit. So
    // "-1" and an overflowing number fail through ec, and "1.5" fails because ptr stops at the
    // dot.
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), p.Index);
    if (index->kind() != json::Kind::kNumber || ec != std::errc() || ptr != t.data() + t.size())
      return Failure(Errorf("log entry index is not an unsigned integer: {}", index->raw()));
  }
  if (const auto* query = value.Find("query"); query != nullptr && !query->is_null()) {
    if (query->kind() != json::Kind::kObject)
      return Failure(Errorf("log entry query is not an object: {}", query->raw()));
    // The map sorts by key path, so the order of the members in the log entry is not kept.
    for (const auto& m : query->members()) p.Query[m.key] = Item::FromJSON(m.value);
  }
  return p;
}

std::vector<std::string> PrepareKey(std::string_view path) {
  std::string key(path);
  // Each pass drops one slash and searches again from the start, so "a///b" becomes "a//b" and
  // then "a/b".
  for (auto pos = key.find("//"); pos != std::string::npos; pos = key.find("//")) key.erase(pos, 1);
  if (!key.empty() && key.front() == '/') key.erase(0, 1);
  std::vector<std::string> keys;
  size_t start = 0;
  // The piece after the last slash is pushed before the loop ends, so the result holds at least
  // one key: "/a/b" gives "a" and "b", an empty path gives one empty key.
  while (true) {
    auto slash = key.find('/', start);
    keys.push_back(key.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return keys;
}

}  // namespace vivodareze::agencypoll::poll

namespace vivodareze::agencypoll::poll::internal {
namespace {

bool ValueEqual(const json::Value& a, const json::Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::Kind::kNull: return true;
    case json::Kind::kBool: return a.boolean() == b.boolean();
    case json::Kind::kNumber:
      // Different spellings of one number are equal: "100" and "1e2" differ as text but convert to
      // the same double.
      return a.number_text() == b.number_text() ||
             std::strtod(std::string(a.number_text()).c_str(), nullptr) ==
                 std::strtod(std::string(b.number_text()).c_str(), nullptr);
    case json::Kind::kString: return a.string() == b.string();
    case json::Kind::kArray: {
      auto x = a.items(), y = b.items();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!ValueEqual(x[i], y[i])) return false;
      return true;
    }
    case json::Kind::kObject: {
      if (a.members().size() != b.members().size()) return false;
      for (const auto& m : a.members()) {
        const json::Value* o = b.Find(m.key);
        if (o == nullptr || !ValueEqual(m.value, *o)) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace

// Dynamic values compare by value: numbers as numbers, members in any order.
bool RawEqual(std::string_view a, std::string_view b) {
  auto x = json::Parse(a);
  auto y = json::Parse(b);
  // If either text does not parse, the two must match byte for byte.
  if (!x || !y) return a == b;
  return ValueEqual(*x, *y);
}

}  // namespace vivodareze::agencypoll::poll::internal
