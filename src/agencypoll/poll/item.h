// One agency write operation as the agency's log carries it, and the log
// entries that hold them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agencypoll/transaction/operation.h"
#include "platform/json/value.h"
#include "platform/runtime/error.h"

namespace vivodareze::agencypoll::poll {

// The members of an operation; each raw JSON text is empty when absent.
struct ItemLazy {
  transaction::Operation Op;
  std::string New;
  std::string Pos;
  std::string Val;
};

class Item {
 public:
  Item() = default;
  explicit Item(ItemLazy lazy) : lazy_(std::move(lazy)) {}
  // An object with "op" or "new" is an operation; anything else (a number,
  // a text, an object with neither) is a "set" of the whole value.
  static Item FromJSON(const json::Value& value);

  std::string_view Operation() const { return lazy_.Op.Get(); }
  const std::string& GetData() const { return lazy_.New; }
  const std::string& GetPosition() const { return lazy_.Pos; }
  const std::string& GetValue() const { return lazy_.Val; }
  // The item as JSON, for error texts.
  std::string Text() const;

 private:
  ItemLazy lazy_;
};

// One log entry's operations: agency key path to operation.
using ItemSet = std::map<std::string, Item>;

struct Patch {
  uint64_t Index = 0;
  ItemSet Query;
};

// Reads one log entry ({"index", "query"}).
Result<Patch> ReadPatch(const json::Value& value);

// The keys of an agency key path: "//" collapsed, one leading "/" dropped,
// split at "/".
std::vector<std::string> PrepareKey(std::string_view path);

}  // namespace vivodareze::agencypoll::poll
