#include "tasks/inventory/testing/inventory_json.h"

#include <gtest/gtest.h>

namespace vivodareze::tasks::inventory::testing {

dbsync::DatabaseInventory InventoryFromJSON(std::string_view json) {
  auto inv = dbsync::ReadDatabaseInventory(json);
  EXPECT_TRUE(inv.has_value()) << inv.error().Text();
  return inv ? *inv : dbsync::DatabaseInventory{};
}

}  // namespace vivodareze::tasks::inventory::testing
