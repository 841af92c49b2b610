/*
 * Turns JSON text into a tree that can be edited, and back, and finds, makes and removes nodes in
 * it by path. Parsed values are copied by FromValue, and WriteTo walks the tree to give the text
 * again. The kind decides which of scalar, items and members counts. Scalars must hold valid
 * compact JSON, since they are written out untouched. A path is a split key, and the empty path
 * means the root.
 */
#include "cluster-emulator/tree.h"

#include <cstdlib>

namespace vivodareze::emulator {

Node Node::FromValue(const json::Value& v) {
  Node n;
  n.kind = v.kind();
  switch (v.kind()) {
    case json::Kind::kArray:
      n.scalar.clear();
      n.items.reserve(v.items().size());
      for (const auto& item : v.items()) n.items.push_back(FromValue(item));
      break;
    case json::Kind::kObject:
      n.scalar.clear();
      // The last of duplicate keys wins, as the parser's Find does.
      for (const auto& m : v.members()) n.members.insert_or_assign(m.key, FromValue(m.value));
      break;
    default:
      n.scalar = json::Compact(v.raw());
  }
  return n;
}

Result<Node> Node::Parse(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Failure(v.error());
  return FromValue(*v);
}

Node Node::Integer(int64_t v) {
  Node n;
  n.kind = json::Kind::kNumber;
  n.scalar = std::to_string(v);
  return n;
}

Node Node::Bool(bool v) {
  Node n;
  n.kind = json::Kind::kBool;
  n.scalar = v ? "true" : "false";
  return n;
}

Node Node::String(std::string_view v) {
  Node n;
  n.kind = json::Kind::kString;
  n.scalar.clear();
  // The scalar holds the quotes and escapes too, as WriteTo adds none.
  json::AppendQuoted(n.scalar, v);
  return n;
}

void Node::WriteTo(json::Writer& w) const {
  switch (kind) {
    case json::Kind::kArray:
      w.BeginArray();
      for (const auto& item : items) item.WriteTo(w);
      w.EndArray();
      return;
    case json::Kind::kObject:
      w.BeginObject();
      for (const auto& [key, value] : members) {
        w.Key(key);
        value.WriteTo(w);
      }
      w.EndObject();
      return;
    default:
      (void)w.Raw(scalar);  // scalars are kept as valid compact JSON
  }
}

std::string Node::ToJSON() const {
  json::Writer w;
  WriteTo(w);
  return w.Take();
}

std::optional<int64_t> Node::AsInteger() const {
  if (kind != json::Kind::kNumber) return std::nullopt;
  char* end = nullptr;
  long long v = std::strtoll(scalar.c_str(), &end, 10);
  // strtoll stops at a point or an exponent, so such numbers are read again as a double and cut
  // towards zero: "1.5e3" gives 1500 and "2.9" gives 2.
  if (end != scalar.c_str() + scalar.size()) {
    double d = std::strtod(scalar.c_str(), &end);
    return static_cast<int64_t>(d);
  }
  return v;
}

bool operator==(const Node& a, const Node& b) {
  if (a.kind != b.kind) return false;
  // Containers are compared without their scalar, because Object() leaves "null" in it while
  // FromValue clears it.
  switch (a.kind) {
    case json::Kind::kArray: return a.items == b.items;
    case json::Kind::kObject: return a.members == b.members;
    case json::Kind::kNumber:
      return a.scalar == b.scalar || std::strtod(a.scalar.c_str(), nullptr) == std::strtod(b.scalar.c_str(), nullptr);
    default: return a.scalar == b.scalar;
  }
}

std::vector<std::string> SplitKey(std::string_view key) {
  std::vector<std::string> path;
  size_t i = 0;
  // For "//a/b/" i goes 0, 1, 2, 4, 6: the first two rounds find empty elements and skip them, the
  // next two add a and b, and 6 ends the loop.
  while (i < key.size()) {
    size_t j = key.find('/', i);
    if (j == std::string_view::npos) j = key.size();
    if (j > i) path.emplace_back(key.substr(i, j - i));
    i = j + 1;
  }
  return path;
}

std::string JoinKey(const std::vector<std::string>& path) {
  std::string key;
  for (const auto& p : path) {
    key += '/';
    key += p;
  }
  return key.empty() ? "/" : key;
}

const Node* Lookup(const Node& root, const std::vector<std::string>& path) {
  const Node* n = &root;
  for (const auto& p : path) {
    if (!n->is_object()) return nullptr;
    auto it = n->members.find(p);
    if (it == n->members.end()) return nullptr;
    n = &it->second;
  }
  return n;
}

Node& MakePath(Node& root, const std::vector<std::string>& path) {
  Node* n = &root;
  for (const auto& p : path) {
    // Whatever is not an object is replaced, arrays included, and its content is lost. With 5 at
    // a, the path a, b turns a into an object whose b is a new null node for the caller to fill.
    if (!n->is_object()) *n = Node::Object();
    n = &n->members[p];
  }
  return *n;
}

bool Remove(Node& root, const std::vector<std::string>& path) {
  if (path.empty()) {
    bool had = !root.members.empty();
    root = Node::Object();
    return had;
  }
  Node* n = &root;
  // The walk stops at the parent, which does the erasing: for a, b, c it visits a and b and erases
  // c. Parents left empty stay in the tree.
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    if (!n->is_object()) return false;
    auto it = n->members.find(path[i]);
    if (it == n->members.end()) return false;
    n = &it->second;
  }
  if (!n->is_object()) return false;
  return n->members.erase(path.back()) > 0;
}

}  // namespace vivodareze::emulator
