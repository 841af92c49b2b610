/*
 * Makes writes fail on request by adding one more condition to those of the wrapped controller,
 * and turns the emulated agency's log into short text lines that a test can compare. The two
 * halves are independent: the first shapes what is sent, the second reads back what was committed.
 */
#include "services/syncmaster/testing/agency_writes.h"

#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "platform/runtime/context.h"

namespace vivodareze::services::syncmaster::testing {

quorvex::agency::ConditionsMap FailingAgency::GetConditions() {
  auto conditions = inner_.GetConditions();
  // Requires a key that is expected to be absent to exist, so the transaction is refused. The
  // wrapped controller's own conditions stay in the map.
  if (fail_) conditions["/noSuchLeaderCell"] = quorvex::agency::NewConditionOldEmpty(false);
  return conditions;
}

std::vector<std::vector<std::string>> TransactionsSince(emulator::Agency& agency, uint64_t since,
                                                        const std::string& prefix) {
  std::vector<std::vector<std::string>> out;
  if (agency.commit_index() <= since) return out;
  // The poll starts at the first index after since and has a zero wait. The check above keeps it
  // from asking for an entry that is not committed yet.
  auto answer = agency.Poll(Context::Background(), since + 1, Duration(0));
  auto parsed = json::Parse(answer.body);
  if (!parsed) return out;
  const json::Value* result = parsed->Find("result");
  const json::Value* log = result == nullptr ? nullptr : result->Find("log");
  if (log == nullptr) return out;
  for (const json::Value& entry : log->items()) {
    std::vector<std::string> ops;
    const json::Value* query = entry.Find("query");
    if (query == nullptr) continue;
    for (const json::Member& m : query->members()) {
      std::string key = m.key;
      // With prefix "/a/", the key "/a/b" becomes "b"; a key outside the prefix is kept whole.
      if (key.starts_with(prefix)) key = key.substr(prefix.size());
      const json::Value* op = m.value.Find("op");
      const json::Value* value = m.value.Find("new");
      // An entry without "op" reads as "set", so {"new":5} on key b gives "set b 5", while a
      // delete without "new" gives just "delete b".
      std::string line = (op == nullptr ? std::string("set") : op->string()) + " " + key;
      if (value != nullptr) line += " " + json::Compact(value->raw());
      ops.push_back(std::move(line));
    }
    out.push_back(std::move(ops));
  }
  return out;
}

}  // namespace vivodareze::services::syncmaster::testing
