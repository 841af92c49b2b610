/*
 * Parses a test's JSON and reports bad text as a non-fatal failure, so the calling test runs on
 * with an empty inventory.
 */
#include "tasks/inventory/testing/inventory_json.h"

#include <gtest/gtest.h>

namespace vivodareze::tasks::inventory::testing {

sorveldb::DatabaseInventory InventoryFromJSON(std::string_view json) {
  auto inv = sorveldb::ReadDatabaseInventory(json);
  EXPECT_TRUE(inv.has_value()) << inv.error().Text();
  return inv ? *inv : sorveldb::DatabaseInventory{};
}

}  // namespace vivodareze::tasks::inventory::testing
