// The inventory update message: the structure of every database of the
// source cluster, sent by the source's send-inventory task and applied by the
// target's receive-inventory task. A message without databases is a ping.
//
// The JSON form is deterministic: record members in their table order, the
// members of index and view definitions (free objects) sorted by key at every
// level. Equal inventories therefore give equal bytes and equal hashes, whatever
// order the database listed the members of their definitions in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/sorveldb/inventory.h"
#include "platform/runtime/error.h"
#include "tasks/statemachine/body.h"

namespace vivodareze::tasks::inventory {

// The only version this side sends and applies.
inline constexpr std::string_view kUpdateMessageVersion = "0.1";

// One database of the message with its inventory.
struct DatabaseInventory {
  std::string Name;                     // "name"
  sorveldb::DatabaseInventory Inventory;  // "inventory"
};

class UpdateMessage final : public tasks::statemachine::DataBuilder {
 public:
  std::string MessageVersion;               // "version"
  std::vector<DatabaseInventory> Databases;  // "database", left out when empty

  // Carried as the untyped body of a data message.
  int64_t GetType() const override { return 0; }
  Result<void> AppendJSON(std::string& out) const override;
  Result<void> ReadJSON(std::string_view json) override;

  // The lower-case hexadecimal SHA-1 of the JSON form (40 digits).
  Result<std::string> Hash() const;
  // The plan version of the first collection of the first database; 0 when
  // there is none.
  int64_t PlanVersion() const;
  bool IsPing() const { return Databases.empty(); }
};

// The deterministic JSON of one inventory (see above).
Result<std::string> WriteCanonicalInventory(const sorveldb::DatabaseInventory& inventory);

}  // namespace vivodareze::tasks::inventory
