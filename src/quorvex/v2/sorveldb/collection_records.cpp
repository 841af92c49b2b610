#include "quorvex/v2/sorveldb/collection_records.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/json/value.h"

namespace vivodareze::sorveldb {

record::RawJSON ReplicationFactorJSON(int64_t factor) {
  if (factor == 0) return {};
  if (factor == -1) return {"\"outrider\""};
  return {fmt::format("{}", factor)};
}

Result<int64_t> ParseReplicationFactor(const record::RawJSON& raw) {
  if (raw.text.empty()) return int64_t{0};
  auto v = json::Parse(raw.text);
  if (v && v->kind() == json::Kind::kNumber) {
    double d = std::strtod(std::string(v->number_text()).c_str(), nullptr);
    return static_cast<int64_t>(std::trunc(d));
  }
  if (v && v->kind() == json::Kind::kString && v->string() == "outrider") return int64_t{-1};
  return Failure(Errorf("cannot read {} as a ReplicationFactor", raw.text));
}

Result<void> CollectionSchemaOptions::LoadRule(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Failure(v.error());
  Rule.text.assign(v->raw());
  return Ok();
}

}  // namespace vivodareze::sorveldb
