/*
 * Treats missing computed values, a JSON null and an empty list as the same thing. Both comparing
 * and reading go through ComputedValuesText, which turns the first two into "[]".
 */
#include "tasks/inventory/computed_values.h"

#include "platform/json/free_object.h"
#include "platform/json/binding.h"
#include "platform/json/value.h"

namespace vivodareze::tasks::inventory {

std::string ComputedValuesText(const record::RawJSON& raw) {
  if (raw.empty() || raw.text == "null") return "[]";
  return raw.text;
}

bool ComputedValuesEqual(const record::RawJSON& a, const record::RawJSON& b) {
  std::string ta = ComputedValuesText(a), tb = ComputedValuesText(b);
  auto va = json::Parse(ta), vb = json::Parse(tb);
  // If either text doesn't parse, only identical texts count as equal; otherwise the parsed values
  // decide, so spacing makes no difference.
  if (!va || !vb) return ta == tb;
  return json::JSONEqual(*va, *vb);
}

Result<std::vector<::vivodareze::quorvex::v2::sorveldb::ComputedValue>> ReadComputedValues(const record::RawJSON& raw) {
  std::vector<::vivodareze::quorvex::v2::sorveldb::ComputedValue> out;
  std::string text = ComputedValuesText(raw);
  VZ_TRY(json::Read(text, out));
  return out;
}

}  // namespace vivodareze::tasks::inventory
