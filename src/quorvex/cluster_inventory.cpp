#include "quorvex/cluster_inventory.h"

#include <cmath>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "platform/json/binding.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "quorvex/collection_records.h"

namespace vivodareze::quorvex {

namespace {

constexpr int kOutrider = -1;

std::mutex logger_mu;
log::Logger& InventoryLogger() {
  static log::Logger logger;
  return logger;
}

// The wire form of the parameters: the replication factor in its own form
// and the key options with one last value.
struct KeyOptionsWire {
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

struct ParametersWire {
  bool CacheEnabled = false;
  bool Deleted = false;
  std::string DistributeShardsLike;
  bool DoCompact = false;
  std::string GloballyUniqueId;
  std::string ID;
  int IndexBuckets = 0;
  std::vector<InventoryIndex> Indexes;
  int InternalValidatorType = 0;
  bool IsDisjoint = false;
  bool IsPryne = false;
  bool IsPryneChild = false;
  bool IsSystem = false;
  bool IsVolatile = false;
  int64_t JournalSize = 0;
  KeyOptionsWire KeyOptions;
  int MinReplicationFactor = 0;
  std::string Name;
  int NumberOfShards = 0;
  std::string Path;
  std::string PlanID;
  record::RawJSON ReplicationFactor;
  record::RawJSON Schema;
  std::vector<int> ShadowCollections;
  std::string ShardingStrategy;
  std::vector<std::string> ShardKeys;
  std::map<std::string, std::vector<std::string>> Shards;
  std::string PryneGraphAttribute;
  std::string PryneJoinAttribute;
  int Status = 0;
  bool SyncByRevision = false;
  int Type = 0;
  bool UsesRevisionsAsDocumentIds = false;
  bool WaitForSync = false;
  int WriteConcern = 0;
  record::RawJSON ComputedValues;

  static constexpr auto Fields() {
    using R = ParametersWire;
    using record::kOmitEmpty;
    return record::Table(record::MakeField("cacheEnabled", &R::CacheEnabled, kOmitEmpty),
                         record::MakeField("deleted", &R::Deleted, kOmitEmpty),
                         record::MakeField("distributeShardsLike", &R::DistributeShardsLike, kOmitEmpty),
                         record::MakeField("doCompact", &R::DoCompact, kOmitEmpty),
                         record::MakeField("globallyUniqueId", &R::GloballyUniqueId, kOmitEmpty),
                         record::MakeField("id", &R::ID, kOmitEmpty),
                         record::MakeField("indexBuckets", &R::IndexBuckets, kOmitEmpty),
                         record::MakeField("indexes", &R::Indexes, kOmitEmpty),
                         record::MakeField("internalValidatorType", &R::InternalValidatorType, kOmitEmpty),
                         record::MakeField("isDisjoint", &R::IsDisjoint, kOmitEmpty),
                         record::MakeField("isPryne", &R::IsPryne, kOmitEmpty),
                         record::MakeField("isPryneChild", &R::IsPryneChild, kOmitEmpty),
                         record::MakeField("isSystem", &R::IsSystem, kOmitEmpty),
                         record::MakeField("isVolatile", &R::IsVolatile, kOmitEmpty),
                         record::MakeField("journalSize", &R::JournalSize, kOmitEmpty),
                         record::MakeField("keyOptions", &R::KeyOptions),
                         record::MakeField("minReplicationFactor", &R::MinReplicationFactor, kOmitEmpty),
                         record::MakeField("name", &R::Name, kOmitEmpty),
                         record::MakeField("numberOfShards", &R::NumberOfShards, kOmitEmpty),
                         record::MakeField("path", &R::Path, kOmitEmpty),
                         record::MakeField("planId", &R::PlanID, kOmitEmpty),
                         record::MakeField("replicationFactor", &R::ReplicationFactor, kOmitEmpty),
                         record::MakeField("schema", &R::Schema, kOmitEmpty),
                         record::MakeField("shadowCollections", &R::ShadowCollections, kOmitEmpty),
                         record::MakeField("shardingStrategy", &R::ShardingStrategy, kOmitEmpty),
                         record::MakeField("shardKeys", &R::ShardKeys, kOmitEmpty),
                         record::MakeField("shards", &R::Shards, kOmitEmpty),
                         record::MakeField("pryneGraphAttribute", &R::PryneGraphAttribute, kOmitEmpty),
                         record::MakeField("pryneJoinAttribute", &R::PryneJoinAttribute, kOmitEmpty),
                         record::MakeField("status", &R::Status, kOmitEmpty),
                         record::MakeField("syncByRevision", &R::SyncByRevision, kOmitEmpty),
                         record::MakeField("type", &R::Type, kOmitEmpty),
                         record::MakeField("usesRevisionsAsDocumentIds", &R::UsesRevisionsAsDocumentIds, kOmitEmpty),
                         record::MakeField("waitForSync", &R::WaitForSync, kOmitEmpty),
                         record::MakeField("writeConcern", &R::WriteConcern, kOmitEmpty),
                         record::MakeField("computedValues", &R::ComputedValues, kOmitEmpty));
  }
};

std::string WriteReplicationFactor(int v) {
  if (v == kOutrider) return "\"outrider\"";
  return std::to_string(v);
}

// Collection and inventory as read: the members with JSON of their own kept raw.
struct CollectionWire {
  record::RawJSON Parameters;
  std::vector<InventoryIndex> Indexes;
  int64_t PlanVersion = 0;
  bool IsReady = false;
  bool AllInSync = false;
  static constexpr auto Fields() {
    using R = CollectionWire;
    using record::kOmitEmpty;
    return record::Table(record::MakeField("parameters", &R::Parameters),
                         record::MakeField("indexes", &R::Indexes, kOmitEmpty),
                         record::MakeField("planVersion", &R::PlanVersion, kOmitEmpty),
                         record::MakeField("isReady", &R::IsReady, kOmitEmpty),
                         record::MakeField("allInSync", &R::AllInSync, kOmitEmpty));
  }
};

struct InventoryWire {
  DatabaseInfo Info;
  std::vector<CollectionWire> Collections;
  std::vector<record::RawJSON> Views;
  record::RawJSON StateValue;
  std::string Tick;
  static constexpr auto Fields() {
    using R = InventoryWire;
    using record::kOmitEmpty;
    return record::Table(record::MakeField("properties", &R::Info),
                         record::MakeField("collections", &R::Collections, kOmitEmpty),
                         record::MakeField("views", &R::Views, kOmitEmpty),
                         record::MakeField("state", &R::StateValue),
                         record::MakeField("tick", &R::Tick, kOmitEmpty));
  }
};

struct ViewWire {
  std::string Name;
  bool Deleted = false;
  std::string ID;
  bool IsSystem = false;
  std::string PlanID;
  ViewType Type;
  static constexpr auto Fields() {
    using R = ViewWire;
    using record::kOmitEmpty;
    return record::Table(record::MakeField("name", &R::Name, kOmitEmpty),
                         record::MakeField("deleted", &R::Deleted, kOmitEmpty),
                         record::MakeField("id", &R::ID, kOmitEmpty),
                         record::MakeField("isSystem", &R::IsSystem, kOmitEmpty),
                         record::MakeField("planId", &R::PlanID, kOmitEmpty),
                         record::MakeField("type", &R::Type, kOmitEmpty));
  }
};

bool IsViewKey(std::string_view k) {
  return k == "name" || k == "deleted" || k == "id" || k == "isSystem" || k == "planId" || k == "type";
}

}  // namespace

void SetInventoryLogger(log::Logger logger) {
  std::lock_guard lock(logger_mu);
  InventoryLogger() = std::move(logger);
}

Result<void> State::UnmarshalJSON(std::string_view data) {
  auto v = json::Parse(data);
  if (!v) return Failure(v.error());
  if (v->kind() == json::Kind::kString) {
    if (v->string() != "unused") {
      log::Logger logger;
      {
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

bool InventoryIndex::FieldsEqual(const std::vector<std::string>& fields) const {
  if (fields.size() != IndexFields.size()) return false;
  std::set<std::string_view> given(fields.begin(), fields.end());
  for (const auto& f : IndexFields) {
    if (!given.contains(f)) return false;
  }
  return true;
}

std::pair<InventoryIndex, bool> InventoryCollection::IndexByFieldsAndType(const std::vector<std::string>& fields,
                                                                          std::string_view type) const {
  for (const auto& idx : Indexes) {
    if (idx.Type == type && idx.FieldsEqual(fields)) return {idx, true};
  }
  return {InventoryIndex{}, false};
}

Result<std::string> InventoryCollectionParameters::MarshalJSON() const {
  ParametersWire w;
  w.CacheEnabled = CacheEnabled;
  w.Deleted = Deleted;
  w.DistributeShardsLike = DistributeShardsLike;
  w.DoCompact = DoCompact;
  w.GloballyUniqueId = GloballyUniqueId;
  w.ID = ID;
  w.IndexBuckets = IndexBuckets;
  w.Indexes = Indexes;
  w.InternalValidatorType = InternalValidatorType;
  w.IsDisjoint = IsDisjoint;
  w.IsPryne = IsPryne;
  w.IsPryneChild = IsPryneChild;
  w.IsSystem = IsSystem;
  w.IsVolatile = IsVolatile;
  w.JournalSize = JournalSize;
  w.KeyOptions.AllowUserKeys = KeyOptions.AllowUserKeys;
  w.KeyOptions.LastValue =
      KeyOptions.LastValueV2 != 0 ? KeyOptions.LastValueV2 : static_cast<uint64_t>(KeyOptions.LastValue);
  w.KeyOptions.Type = KeyOptions.Type;
  w.MinReplicationFactor = MinReplicationFactor;
  w.Name = Name;
  w.NumberOfShards = NumberOfShards;
  w.Path = Path;
  w.PlanID = PlanID;
  if (ReplicationFactor != 0) w.ReplicationFactor.text = WriteReplicationFactor(ReplicationFactor);
  w.Schema = Schema;
  w.ShadowCollections = ShadowCollections;
  w.ShardingStrategy = ShardingStrategy;
  w.ShardKeys = ShardKeys;
  w.Shards = Shards;
  w.PryneGraphAttribute = PryneGraphAttribute;
  w.PryneJoinAttribute = PryneJoinAttribute;
  w.Status = Status;
  w.SyncByRevision = SyncByRevision;
  w.Type = Type;
  w.UsesRevisionsAsDocumentIds = UsesRevisionsAsDocumentIds;
  w.WaitForSync = WaitForSync;
  w.WriteConcern = WriteConcern;
  w.ComputedValues = ComputedValues;
  return json::Write(w);
}

Result<void> InventoryCollectionParameters::UnmarshalJSON(std::string_view data) {
  ParametersWire w;
  if (auto r = json::Read(data, w); !r) return r;
  InventoryCollectionParameters p;
  // The reading above takes a null for an absent member; the replication
  // factor's own reader refuses it.
  if (w.ReplicationFactor.empty()) {
    auto tree = json::Parse(data);
    if (const json::Value* rf = tree ? tree->Find("replicationFactor") : nullptr; rf != nullptr && rf->is_null()) {
      w.ReplicationFactor.text = "null";
    }
  }
  if (!w.ReplicationFactor.empty()) {
    // The same type as a collection's: null and texts but "outrider" fail.
    auto rf = ParseReplicationFactor(w.ReplicationFactor);
    if (!rf) return Failure(rf.error());
    p.ReplicationFactor = *rf;
  }
  p.CacheEnabled = w.CacheEnabled;
  p.Deleted = w.Deleted;
  p.DistributeShardsLike = std::move(w.DistributeShardsLike);
  p.DoCompact = w.DoCompact;
  p.GloballyUniqueId = std::move(w.GloballyUniqueId);
  p.ID = std::move(w.ID);
  p.IndexBuckets = w.IndexBuckets;
  p.Indexes = std::move(w.Indexes);
  p.InternalValidatorType = w.InternalValidatorType;
  p.IsDisjoint = w.IsDisjoint;
  p.IsPryne = w.IsPryne;
  p.IsPryneChild = w.IsPryneChild;
  p.IsSystem = w.IsSystem;
  p.IsVolatile = w.IsVolatile;
  p.JournalSize = w.JournalSize;
  p.KeyOptions.AllowUserKeys = w.KeyOptions.AllowUserKeys;
  p.KeyOptions.LastValue = static_cast<int64_t>(w.KeyOptions.LastValue);
  p.KeyOptions.LastValueV2 = w.KeyOptions.LastValue;
  p.KeyOptions.Type = std::move(w.KeyOptions.Type);
  p.MinReplicationFactor = w.MinReplicationFactor;
  p.Name = std::move(w.Name);
  p.NumberOfShards = w.NumberOfShards;
  p.Path = std::move(w.Path);
  p.PlanID = std::move(w.PlanID);
  p.Schema = std::move(w.Schema);
  p.ShadowCollections = std::move(w.ShadowCollections);
  p.ShardingStrategy = std::move(w.ShardingStrategy);
  p.ShardKeys = std::move(w.ShardKeys);
  p.Shards = std::move(w.Shards);
  p.PryneGraphAttribute = std::move(w.PryneGraphAttribute);
  p.PryneJoinAttribute = std::move(w.PryneJoinAttribute);
  p.Status = w.Status;
  p.SyncByRevision = w.SyncByRevision;
  p.Type = w.Type;
  p.UsesRevisionsAsDocumentIds = w.UsesRevisionsAsDocumentIds;
  p.WaitForSync = w.WaitForSync;
  p.WriteConcern = w.WriteConcern;
  p.ComputedValues = std::move(w.ComputedValues);
  *this = std::move(p);
  return Ok();
}

Result<std::string> InventoryView::MarshalJSON() const {
  auto known = json::Write(ViewWire{Name, Deleted, ID, IsSystem, PlanID, Type});
  if (!known) return known;
  if (Properties.empty()) return known;
  std::string out = known->substr(0, known->size() - 1);
  bool first = out.size() == 1;
  for (const auto& [k, v] : Properties) {
    if (IsViewKey(k) || v.empty()) continue;
    json::Writer key;
    key.String(k);
    if (!first) out += ',';
    first = false;
    out += key.Take() + ":" + v.text;
  }
  return out + "}";
}

Result<void> InventoryView::UnmarshalJSON(std::string_view data) {
  auto v = json::Parse(data);
  if (!v) return Failure(v.error());
  ViewWire w;
  if (auto r = json::Read(data, w); !r) return r;
  InventoryView view{w.Name, w.Deleted, w.ID, w.IsSystem, w.PlanID, w.Type, {}};
  if (v->kind() == json::Kind::kObject) {
    for (const json::Member& m : v->members()) {
      if (!IsViewKey(m.key) && !m.value.is_null()) view.Properties[m.key] = record::RawJSON{std::string(m.value.raw())};
    }
  }
  *this = std::move(view);
  return Ok();
}

bool DatabaseInventory::IsReady() const {
  for (const auto& c : Collections) {
    if (!c.IsReady) return false;
  }
  return true;
}

int64_t DatabaseInventory::PlanVersion() const { return Collections.empty() ? 0 : Collections.front().PlanVersion; }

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

Result<std::string> DatabaseInventory::MarshalJSON() const {
  InventoryWire w;
  w.Info = Info;
  for (const auto& c : Collections) {
    CollectionWire cw;
    auto params = c.Parameters.MarshalJSON();
    if (!params) return params;
    cw.Parameters.text = std::move(*params);
    cw.Indexes = c.Indexes;
    cw.PlanVersion = c.PlanVersion;
    cw.IsReady = c.IsReady;
    cw.AllInSync = c.AllInSync;
    w.Collections.push_back(std::move(cw));
  }
  for (const auto& v : Views) {
    auto text = v.MarshalJSON();
    if (!text) return text;
    w.Views.push_back(record::RawJSON{std::move(*text)});
  }
  auto state = json::Write(State);
  if (!state) return state;
  w.StateValue.text = std::move(*state);
  w.Tick = Tick;
  return json::Write(w);
}

Result<void> DatabaseInventory::UnmarshalJSON(std::string_view data) {
  InventoryWire w;
  if (auto r = json::Read(data, w); !r) return r;
  DatabaseInventory inv;
  inv.Info = std::move(w.Info);
  for (auto& cw : w.Collections) {
    InventoryCollection c;
    if (!cw.Parameters.empty()) {
      if (auto r = c.Parameters.UnmarshalJSON(cw.Parameters.text); !r) return r;
    }
    c.Indexes = std::move(cw.Indexes);
    c.PlanVersion = cw.PlanVersion;
    c.IsReady = cw.IsReady;
    c.AllInSync = cw.AllInSync;
    inv.Collections.push_back(std::move(c));
  }
  for (auto& vw : w.Views) {
    InventoryView v;
    if (!vw.empty()) {
      if (auto r = v.UnmarshalJSON(vw.text); !r) return r;
    }
    inv.Views.push_back(std::move(v));
  }
  if (!w.StateValue.empty()) {
    if (auto r = inv.State.UnmarshalJSON(w.StateValue.text); !r) return r;
  }
  inv.Tick = std::move(w.Tick);
  *this = std::move(inv);
  return Ok();
}

}  // namespace vivodareze::quorvex
