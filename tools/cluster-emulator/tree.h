// A JSON value that can be changed in place: the agency's state is one.
//
// Scalars keep their compact JSON text, so numbers written by a client come
// back as they were sent; objects keep their members sorted by key, which is
// how an agency answers them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "platform/runtime/error.h"

namespace vivodareze::emulator {

struct Node {
  json::Kind kind = json::Kind::kNull;
  // The compact JSON text of a scalar (null, boolean, number, string).
  std::string scalar = "null";
  std::map<std::string, Node> members;
  std::vector<Node> items;

  static Node FromValue(const json::Value& v);
  static Result<Node> Parse(std::string_view text);
  static Node Object() { Node n; n.kind = json::Kind::kObject; return n; }
  static Node Integer(int64_t v);
  static Node Bool(bool v);
  static Node String(std::string_view v);

  bool is_object() const { return kind == json::Kind::kObject; }
  bool is_array() const { return kind == json::Kind::kArray; }

  void WriteTo(json::Writer& w) const;
  std::string ToJSON() const;
  // The integer a number holds; nullopt for anything else.
  std::optional<int64_t> AsInteger() const;
};

// Equality by value: member order does not count, numbers compare by value.
bool operator==(const Node& a, const Node& b);

// An agency key as its path elements: "//a/b/" gives a, b; "/" gives none.
std::vector<std::string> SplitKey(std::string_view key);
// The normal form of a key: "/" and the elements joined by "/".
std::string JoinKey(const std::vector<std::string>& path);

// The node at a path, or null.
const Node* Lookup(const Node& root, const std::vector<std::string>& path);
// The node at a path, made (with objects on the way, replacing scalars that
// stand in the way) when absent.
Node& MakePath(Node& root, const std::vector<std::string>& path);
// Removes the node at a path; false when there was none. The empty path
// empties the root.
bool Remove(Node& root, const std::vector<std::string>& path);

}  // namespace vivodareze::emulator
