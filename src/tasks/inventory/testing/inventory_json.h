// Inventories written as JSON in tests.
#pragma once

#include <string_view>

#include "pkg/sorveldb/inventory.h"

namespace vivodareze::tasks::inventory::testing {

// The inventory the text describes; a test failure (and an empty inventory)
// when it does not read.
sorveldb::DatabaseInventory InventoryFromJSON(std::string_view json);

}  // namespace vivodareze::tasks::inventory::testing
