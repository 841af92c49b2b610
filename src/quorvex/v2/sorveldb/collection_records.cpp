/*
 * Converts a replication factor between its integer and its JSON text, and takes in a schema rule
 * as text. Absent text stands for 0 and "outrider" for -1 in both directions.
 */
#include "quorvex/v2/sorveldb/collection_records.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/json/peer_text.h"
#include "platform/json/value.h"

namespace vivodareze::quorvex::v2::sorveldb {

record::RawJSON ReplicationFactorJSON(int64_t factor) {
  if (factor == 0) return {};
  if (factor == -1) return {"\"outrider\""};
  return {fmt::format("{}", factor)};
}

Result<int64_t> ParseReplicationFactor(const record::RawJSON& raw) {
  if (raw.text.empty()) return int64_t{0};
  auto v = json::Parse(raw.text);
  if (v && v->kind() == json::Kind::kNumber) {
    // Truncated toward zero; a number no int64 holds is refused rather than
    // converted (the conversion would be undefined).
    double t = std::trunc(std::strtod(std::string(v->number_text()).c_str(), nullptr));
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    // The bounds differ because -2^63 fits an int64 while 2^63 is one too many; the largest int64
    // has no exact double, so the test is against 2^63 itself.
    if (!std::isfinite(t) || t < -kLimit || t >= kLimit) {
      return Failure(Errorf("cannot read {} as a ReplicationFactor: out of range", json::PeerText(raw.text)));
    }
    return static_cast<int64_t>(t);
  }
  if (v && v->kind() == json::Kind::kString && v->string() == "outrider") return int64_t{-1};
  return Failure(Errorf("cannot read {} as a ReplicationFactor", json::PeerText(raw.text)));
}

Result<void> CollectionSchemaOptions::LoadRule(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Failure(v.error());
  // Reached only after a successful parse, which is what keeps the old rule on failure.
  Rule.text.assign(v->raw());
  return Ok();
}

}  // namespace vivodareze::quorvex::v2::sorveldb
