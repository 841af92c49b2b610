/*
 * Reads and writes the parts of a database inventory whose JSON form differs from their C++ form,
 * and answers lookups on a loaded inventory. The codecs convert single members such as key
 * options, replication factor and state, while the UnmarshalJSON methods replace a whole record
 * and leave it unchanged on failure. Lookups scan in stored order and return a copy with a found
 * flag. The only shared state is the logger for unexpected state texts, which is guarded by a
 * mutex.
 */
#include "quorvex/cluster_inventory.h"

#include <mutex>
#include <set>

#include <fmt/format.h>

#include "platform/json/binding.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "quorvex/collection_records.h"

namespace vivodareze::quorvex {

namespace {

std::mutex logger_mu;
// Returns a reference to the shared logger, so callers hold logger_mu for as long as they use it.
// Being a local static, it is created on first use.
log::Logger& InventoryLogger() {
  static log::Logger logger;
  return logger;
}

// The wire form of the key options: one last value.
struct KeyOptionsWire {
  // All members are left out when empty: false, 0 and an empty type do not appear in the text.
  bool AllowUserKeys = false;
  uint64_t LastValue = 0;
  std::string Type;
  static constexpr auto Fields() {
    using R = KeyOptionsWire;
    using record::kOmitEmpty;
    return record::Table(record::MakeField("allowUserKeys", &R::AllowUserKeys, kOmitEmpty),
                         record::MakeField("lastValue", &R::LastValue, kOmitEmpty),
                         record::MakeField("type", &R::Type, kOmitEmpty));
  }
};

// Takes the encoded text as a Result, so an encoding failure is passed on before anything reaches
// the writer.
Result<void> WriteRaw(json::Writer& w, Result<std::string> text) {
  if (!text) return Failure(text.error());
  return w.Raw(*text);
}

// Reads a whole record: members the text leaves out keep no earlier value.
template <class T>
Result<void> ReadReplacing(std::string_view data, T& out) {
  // Reading into a fresh object means that a failure halfway leaves out as it was.
  T fresh;
  VZ_TRY(json::Read(data, fresh));
  out = std::move(fresh);
  return Ok();
}

}  // namespace

void SetInventoryLogger(log::Logger logger) {
  std::lock_guard lock(logger_mu);
  InventoryLogger() = std::move(logger);
}

// Accepts three forms: a text, null or a record. A text or null gives an empty State, and a text
// other than "unused" also logs a warning but is no error. On failure the current value stays.
Result<void> State::UnmarshalJSON(std::string_view data) {
  auto v = json::Parse(data);
  if (!v) return Failure(v.error());
  if (v->kind() == json::Kind::kString) {
    if (v->string() != "unused") {
      log::Logger logger;
      {
        // Only the copy is made under the lock; the warning is written after its release, so slow
        // log output does not block SetInventoryLogger.
        std::lock_guard lock(logger_mu);
        logger = InventoryLogger();
      }
      logger.Warn().Str("value", v->string()).Msgf("unrecognized State value: {}", v->string());
    }
    *this = State{};
    return Ok();
  }
  State fresh;
  if (!v->is_null()) {
    if (!json::Read(data, fresh)) {
      return Failure(Errorf("json: cannot unmarshal {} into a value of type State", data));
    }
  }
  *this = std::move(fresh);
  return Ok();
}

// The order of the fields does not matter: {"b", "a"} matches an index on {"a", "b"}. The size
// check comes first because the loop looks only for the index's own fields; without it {"a", "b",
// "c"} would match that index too.
bool InventoryIndex::FieldsEqual(const std::vector<std::string>& fields) const {
  if (fields.size() != IndexFields.size()) return false;
  std::set<std::string_view> given(fields.begin(), fields.end());
  for (const auto& f : IndexFields) {
    if (!given.contains(f)) return false;
  }
  return true;
}

// With several matches the first one wins. Check the flag before using the index, since a miss
// returns a default one.
std::pair<InventoryIndex, bool> InventoryCollection::IndexByFieldsAndType(const std::vector<std::string>& fields,
                                                                          std::string_view type) const {
  for (const auto& idx : Indexes) {
    if (idx.Type == type && idx.FieldsEqual(fields)) return {idx, true};
  }
  return {InventoryIndex{}, false};
}

Result<void> InventoryKeyOptionsCodec::Read(const json::Value& value, InventoryKeyOptions& options) {
  KeyOptionsWire w;
  VZ_TRY(json::Read(value.raw(), w));
  // The single wire value fills both members. A value above the int64_t range turns negative in
  // LastValue, while LastValueV2 keeps it exactly.
  options = InventoryKeyOptions{w.AllowUserKeys, static_cast<int64_t>(w.LastValue), w.LastValue, std::move(w.Type)};
  return Ok();
}

Result<void> InventoryKeyOptionsCodec::Write(json::Writer& w, const InventoryKeyOptions& options) {
  // LastValueV2 wins unless it is 0: 9 there and 7 in LastValue writes 9, while 0 and 7 writes 7.
  // With both at 0 the member is left out.
  const uint64_t last = options.LastValueV2 != 0 ? options.LastValueV2 : static_cast<uint64_t>(options.LastValue);
  return WriteRaw(w, json::Write(KeyOptionsWire{options.AllowUserKeys, last, options.Type}));
}

Result<void> InventoryReplicationFactorCodec::Read(const json::Value& value, int& factor) {
  // The same type as a collection's: null and texts but "outrider" fail.
  auto rf = ParseReplicationFactor(record::RawJSON{std::string(value.raw())});
  if (!rf) return Failure(rf.error());
  factor = *rf;
  return Ok();
}

Result<void> InventoryReplicationFactorCodec::Write(json::Writer& w, int factor) {
  return w.Raw(ReplicationFactorJSON(factor).text);
}

// Passes on the raw text, so a state inside an inventory follows the same rules for texts and null
// as one read on its own.
Result<void> InventoryStateCodec::Read(const json::Value& value, State& state) { return state.UnmarshalJSON(value.raw()); }

Result<void> InventoryStateCodec::Write(json::Writer& w, const State& state) { return WriteRaw(w, json::Write(state)); }

Result<std::string> InventoryCollectionParameters::MarshalJSON() const { return json::Write(*this); }

Result<void> InventoryCollectionParameters::UnmarshalJSON(std::string_view data) { return ReadReplacing(data, *this); }

// An inventory without collections counts as ready.
bool DatabaseInventory::IsReady() const {
  for (const auto& c : Collections) {
    if (!c.IsReady) return false;
  }
  return true;
}

// Takes the version of the first collection without comparing the others; 0 means there are no
// collections.
int64_t DatabaseInventory::PlanVersion() const { return Collections.empty() ? 0 : Collections.front().PlanVersion; }

// Names have to match exactly. The result is a copy, so changing it does not change the inventory.
std::pair<InventoryCollection, bool> DatabaseInventory::CollectionByName(std::string_view name) const {
  for (const auto& c : Collections) {
    if (c.Parameters.Name == name) return {c, true};
  }
  return {InventoryCollection{}, false};
}

std::pair<InventoryView, bool> DatabaseInventory::ViewByName(std::string_view name) const {
  for (const auto& v : Views) {
    if (v.Name == name) return {v, true};
  }
  return {InventoryView{}, false};
}

Result<std::string> DatabaseInventory::MarshalJSON() const { return json::Write(*this); }

// Collections and views from an earlier read do not survive, even when the new text leaves those
// members out.
Result<void> DatabaseInventory::UnmarshalJSON(std::string_view data) { return ReadReplacing(data, *this); }

}  // namespace vivodareze::quorvex
