// The computed values of a collection, kept in the inventory as JSON text.
#pragma once

#include <string>
#include <vector>

#include "platform/record/fields.h"
#include "platform/runtime/error.h"
#include "quorvex/v2/sorveldb/collection_records.h"

namespace vivodareze::tasks::inventory {

// The list's JSON text; "[]" for none (absent or null).
std::string ComputedValuesText(const record::RawJSON& raw);
// Deep equality, order included; none equals an empty list.
bool ComputedValuesEqual(const record::RawJSON& a, const record::RawJSON& b);
Result<std::vector<::vivodareze::quorvex::v2::sorveldb::ComputedValue>> ReadComputedValues(const record::RawJSON& raw);

}  // namespace vivodareze::tasks::inventory
