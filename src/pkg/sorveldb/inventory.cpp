/*
 * Compares, orders and looks up the parts of a database inventory. Lookups by name or ID walk the
 * lists in order and stop at the first match, while shards are first sorted by number so that an
 * index can pick one. Collection differences are split between two functions: one returns the
 * first property that cannot be changed in place, the other lists the changeable ones, and the
 * replication factor may fall to either. AdjustDatabaseInventory turns the numeric index
 * references of views into names, using the collections of the same inventory.
 */
#include "pkg/sorveldb/inventory.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <tuple>

#include <fmt/format.h>

#include "quorvex/errors.h"
#include "platform/json/writer.h"

namespace vivodareze::sorveldb {
namespace {

// Compares parsed values, so spacing does not count: "[1, 2]" equals "[1,2]". An absent value
// equals only another absent one, and if either text does not parse, the two are compared as plain
// text.
bool RawEqual(const record::RawJSON& a, const record::RawJSON& b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty();
  auto x = json::Parse(a.text);
  auto y = json::Parse(b.text);
  if (!x || !y) return a.text == b.text;
  return json::JSONEqual(*x, *y);
}

std::string Text(const std::string& s) {
  std::string out;
  json::AppendQuoted(out, s);
  return out;
}
std::string Text(int64_t v) { return std::to_string(v); }
// Overloads are picked by the property's type. Pass a std::string, not a character pointer: a
// pointer would convert to bool and print "true".
std::string Text(bool v) { return v ? "true" : "false"; }
std::string Text(const record::RawJSON& v) { return v.empty() ? "null" : v.text; }
std::string Text(const std::vector<std::string>& v) {
  json::Writer w;
  w.BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
  return w.Take();
}

// Skips the first character, whatever it is, and reads the rest as a decimal number: "s100012"
// gives 100012. An empty ID, a lone letter and a number too large for int64_t all give 0.
int64_t ShardNumber(std::string_view id) {
  if (id.empty()) return 0;
  int64_t n = 0;
  auto digits = id.substr(1);
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Parsing stops at the first non-digit without an error, so the end position is checked too:
  // "s12a" would otherwise count as 12.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return 0;
  return n;
}

// The text of one member value in a view index's sort key.
std::string KeyText(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kString: return v.string();
    case json::Kind::kBool: return v.boolean() ? "true" : "false";
    default: return std::string(v.raw());
  }
}

// Sorting the parts makes the key independent of member order: an entry with index "i1" listed
// before collection "c1" gives "collection:c1_index:i1", as does the reverse.
std::string IndexSortKey(const json::Value& entry) {
  std::vector<std::string> parts;
  for (const auto& m : entry.members()) parts.push_back(m.key + ":" + KeyText(m.value));
  std::sort(parts.begin(), parts.end());
  return fmt::format("{}", fmt::join(parts, "_"));
}

// The database's own not-found error, so that callers' not-found tests hold
// for a shard that does not exist.
const Error kNotFound(std::make_shared<const quorvex::SorvelError>(true, 404, 0, "not found"));

}  // namespace

int64_t CollectionParameters::ReplicationFactor() const {
  return quorvex::v2::sorveldb::ParseReplicationFactor(ReplicationFactorJSON).value_or(0);
}

void CollectionParameters::SetReplicationFactor(int64_t factor) {
  // The member holds raw JSON, so the quotes belong to the stored text: -1 is stored as a quoted
  // word, 3 as a bare 3.
  ReplicationFactorJSON.text = factor == -1 ? "\"outrider\"" : std::to_string(factor);
}

void InventoryView::SortIndexes() {
  const json::Value* indexes = object_.Find("indexes");
  if (indexes == nullptr || indexes->kind() != json::Kind::kArray || indexes->items().empty()) return;
  std::vector<std::pair<std::string, json::Value>> keyed;
  for (const auto& entry : indexes->items()) {
    // A single entry that is not an object leaves the whole list in its given order; nothing has
    // been written at this point.
    if (entry.kind() != json::Kind::kObject) return;
    // Entries are copied because the list they come from lies inside object_, whose "indexes"
    // member is replaced at the end.
    keyed.emplace_back(IndexSortKey(entry), entry);
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<json::Value> sorted;
  for (auto& [key, entry] : keyed) sorted.push_back(std::move(entry));
  (void)object_.SetRaw("indexes", json::ArrayText(sorted));
}

bool InventoryView::Equal(const InventoryView& other) const {
  // Sorting changes a view, so it is done on copies and both operands keep their order.
  InventoryView a = *this;
  InventoryView b = other;
  a.SortIndexes();
  b.SortIndexes();
  return a.object_ == b.object_;
}

// The flag in the result tells whether a match was found; without one the index is empty. An
// unreadable type or field list fails the call, but only if it belongs to the given index or to a
// candidate reached before the match.
Result<std::pair<InventoryIndex, bool>> InventoryCollection::FindIndex(const InventoryIndex& index) const {
  auto type = index.GetType();
  if (!type) return Failure(type.error());
  auto fields = index.GetFields();
  if (!fields) return Failure(fields.error());
  for (const auto& candidate : Indexes) {
    auto t = candidate.GetType();
    if (!t) return Failure(t.error());
    auto f = candidate.GetFields();
    if (!f) return Failure(f.error());
    if (*t == *type && SlicesEqualIgnoreOrder(*f, *fields)) return std::pair{candidate, true};
  }
  return std::pair{InventoryIndex(), false};
}

// Taken from the first collection alone, without comparing it with the others; 0 when there are
// none.
int64_t DatabaseInventory::PlanVersion() const { return Collections.empty() ? 0 : Collections.front().PlanVersion; }

// The pointer refers into Collections, so it is valid only until that list is changed or
// destroyed. It is null when no name matches.
const InventoryCollection* DatabaseInventory::CollectionByName(std::string_view name) const {
  for (const auto& c : Collections)
    if (c.Parameters.Name == name) return &c;
  return nullptr;
}

// There are three outcomes: a copy of the view, an empty optional when no name matches, and a
// failure when a view reached before the match has no readable name.
Result<std::optional<InventoryView>> DatabaseInventory::ViewByName(std::string_view name) const {
  for (const auto& v : Views) {
    auto n = v.GetName();
    if (!n) return Failure(n.error());
    if (*n == name) return std::optional<InventoryView>(v);
  }
  return std::optional<InventoryView>();
}

std::vector<ShardInfo> SortedShards(const ShardMap& shards) {
  std::vector<ShardInfo> out;
  out.reserve(shards.size());
  for (const auto& [id, servers] : shards) out.push_back(ShardInfo{id, ShardNumber(id), servers});
  // The map yields IDs in text order, where "s10" precedes "s9"; sorting by number puts "s9"
  // first. IDs without a readable number carry 0 and so come before the positive ones.
  std::sort(out.begin(), out.end(), [](const ShardInfo& a, const ShardInfo& b) { return a.Number < b.Number; });
  return out;
}

Result<std::pair<std::string, std::string>> GetShardLeader(const ShardMap& shards, int shard_index) {
  // The index is a position in the sorted list, not the number in the ID: with shards "s9" and
  // "s10", index 0 means "s9".
  auto sorted = SortedShards(shards);
  if (shard_index < 0 || static_cast<size_t>(shard_index) >= sorted.size()) {
    return Failure(
        Wrapf(kNotFound, "shardIndex {} out of range {}", shard_index, static_cast<int>(sorted.size())));
  }
  const ShardInfo& shard = sorted[static_cast<size_t>(shard_index)];
  // Taking the front of an empty list would be undefined, so a shard without servers is reported
  // as not found.
  if (shard.DBServers.empty()) {
    return Failure(Wrapf(kNotFound, "no DB server found for the shard {}", shard.ID));
  }
  return std::pair{shard.ID, shard.DBServers.front()};
}

// Reports only the first difference in the order of the checks, so further ones may exist. The new
// value comes before the old one.
std::optional<CollectionPropertyChange> GetImmutablePropertyChanged(const CollectionParameters& next,
                                                                    const CollectionParameters& old) {
  auto change = [](std::string name, auto a, auto b) {
    return CollectionPropertyChange{std::move(name), Text(a), Text(b)};
  };
  if (next.DistributeShardsLike != old.DistributeShardsLike)
    return change("DistributeShardsLike", next.DistributeShardsLike, old.DistributeShardsLike);
  if (next.InternalValidatorType != old.InternalValidatorType)
    return change("InternalValidatorType", next.InternalValidatorType, old.InternalValidatorType);
  if (next.IsDisjoint != old.IsDisjoint) return change("IsDisjoint", next.IsDisjoint, old.IsDisjoint);
  if (next.IsPryne != old.IsPryne) return change("IsPryne", next.IsPryne, old.IsPryne);
  if (next.IsSystem != old.IsSystem) return change("IsSystem", next.IsSystem, old.IsSystem);
  if (next.NumberOfShards != old.NumberOfShards)
    return change("NumberOfShards", next.NumberOfShards, old.NumberOfShards);
  int64_t rf_new = next.ReplicationFactor(), rf_old = old.ReplicationFactor();
  // Only a switch to or from -1 counts here: 3 to -1 is reported, while 2 to 3 is left to
  // GetMutablePropertiesChanged. If the new parameters name a collection in DistributeShardsLike,
  // the factor is not compared at all.
  if (rf_new != rf_old && next.DistributeShardsLike.empty() && (rf_new == -1 || rf_old == -1))
    return change("ReplicationFactor", rf_new, rf_old);
  if (!RawEqual(next.Schema, old.Schema)) return change("Schema", next.Schema, old.Schema);
  if (next.ShardingStrategy != old.ShardingStrategy)
    return change("ShardingStrategy", next.ShardingStrategy, old.ShardingStrategy);
  // Order does not matter: ["a","b"] equals ["b","a"].
  bool keys_equal = next.ShardKeys.size() == old.ShardKeys.size() &&
                    std::all_of(next.ShardKeys.begin(), next.ShardKeys.end(), [&](const std::string& k) {
                      return std::find(old.ShardKeys.begin(), old.ShardKeys.end(), k) != old.ShardKeys.end();
                    });
  if (!keys_equal) return change("ShardKeys", next.ShardKeys, old.ShardKeys);
  if (next.PryneGraphAttribute != old.PryneGraphAttribute)
    return change("PryneGraphAttribute", next.PryneGraphAttribute, old.PryneGraphAttribute);
  if (next.PryneJoinAttribute != old.PryneJoinAttribute)
    return change("PryneJoinAttribute", next.PryneJoinAttribute, old.PryneJoinAttribute);
  if (next.Type != old.Type) return change("Type", next.Type, old.Type);
  return std::nullopt;
}

// Unlike the immutable check, this collects the names of all differences it tests for, and an
// empty list means none was found.
std::vector<std::string> GetMutablePropertiesChanged(const CollectionParameters& next,
                                                     const CollectionParameters& old) {
  std::vector<std::string> out;
  if (next.DoCompact != old.DoCompact) out.push_back("DoCompact");
  if (next.IndexBuckets != old.IndexBuckets) out.push_back("IndexBuckets");
  if (next.IsVolatile != old.IsVolatile) out.push_back("IsVolatile");
  if (next.JournalSize != old.JournalSize) out.push_back("JournalSize");
  int64_t rf_new = next.ReplicationFactor(), rf_old = old.ReplicationFactor();
  // The counterpart of the immutable check: both factors must differ from -1. An absent or
  // unreadable factor reads as 0, so a change from that to 2 is listed here.
  if (rf_new != rf_old && next.DistributeShardsLike.empty() && rf_new != -1 && rf_old != -1)
    out.push_back("ReplicationFactor");
  if (next.MinReplicationFactor != old.MinReplicationFactor && next.DistributeShardsLike.empty())
    out.push_back("MinReplicationFactor");
  if (next.WaitForSync != old.WaitForSync) out.push_back("WaitForSync");
  if (next.WriteConcern != old.WriteConcern) out.push_back("WriteConcern");
  if (!RawEqual(next.ComputedValues, old.ComputedValues)) out.push_back("ComputedValues");
  return out;
}

// Elements are compared as JSON values, each against the whole other list, so the cost grows with
// the product of the lengths; this suits short lists such as index fields.
bool SlicesEqualIgnoreOrder(const std::vector<json::Value>& a, const std::vector<json::Value>& b) {
  if (a.size() != b.size()) return false;
  for (const auto& x : a) {
    if (std::none_of(b.begin(), b.end(), [&](const json::Value& y) { return json::JSONEqual(x, y); })) return false;
  }
  return true;
}

// IDs are compared as decimal text. An unknown collection gives two empty names; a known
// collection without the index gives its name and an empty one. An index whose name cannot be read
// gives two empty names.
std::pair<std::string, std::string> GetIndexNameFromIndexID(const std::vector<InventoryCollection>& collections,
                                                            int64_t collection_id, int64_t index_id) {
  const std::string cid = std::to_string(collection_id);
  const std::string iid = std::to_string(index_id);
  for (const auto& c : collections) {
    if (c.Parameters.ID != cid) continue;
    for (const auto& index : c.Indexes) {
      auto id = index.GetID();
      if (!id) return {c.Parameters.Name, ""};
      if (*id == iid) {
        auto name = index.GetName();
        if (!name) return {"", ""};
        return {c.Parameters.Name, *name};
      }
    }
    // The first collection with the ID settles the answer; later ones are not searched.
    return {c.Parameters.Name, ""};
  }
  return {"", ""};
}

void AdjustDatabaseInventory(DatabaseInventory& inventory) {
  for (auto& view : inventory.Views) {
    const json::Value* indexes = view.object().Find("indexes");
    if (indexes == nullptr || indexes->kind() != json::Kind::kArray) continue;
    // The new entries are gathered as text and stored after the loop, because the loop still reads
    // the array that they replace.
    std::vector<std::string> rewritten;
    for (const auto& entry : indexes->items()) {
      auto object = json::FreeObject::FromValue(entry);
      // Entries that are not objects, or whose two references do not both read as numbers, are
      // carried over as they were, so the list keeps its length and order.
      if (!object) {
        rewritten.emplace_back(entry.raw());
        continue;
      }
      auto col = object->GetNumber("collection");
      auto idx = object->GetNumber("index");
      if (!col || !idx) {
        rewritten.emplace_back(entry.raw());
        continue;
      }
      // An id no int64 holds names nothing (and its conversion would be
      // undefined).
      auto fits = [](double d) { return std::isfinite(d) && d > -9.2e18 && d < 9.2e18; };
      std::string col_name, index_name;
      // The IDs arrive as floating-point numbers, and a fraction is cut off: 12.7 looks up 12.
      if (fits(*col) && fits(*idx)) {
        std::tie(col_name, index_name) = GetIndexNameFromIndexID(
            inventory.Collections, static_cast<int64_t>(std::trunc(*col)), static_cast<int64_t>(std::trunc(*idx)));
      }
      // A reference is resolved as a whole or blanked as a whole, so a collection name never
      // stands beside an empty index name.
      if (col_name.empty() || index_name.empty()) col_name.clear(), index_name.clear();
      object->SetString("collection", col_name);
      object->SetString("index", index_name);
      rewritten.push_back(object->ToJSON());
    }
    (void)view.object().SetRaw("indexes", "[" + fmt::format("{}", fmt::join(rewritten, ",")) + "]");
  }
}

// Collections that follow no other come first, so one named in DistributeShardsLike can exist
// before its followers if it follows none itself. Within each group document collections precede
// the rest, and then the name decides.
bool AdditionOrderLess(const InventoryCollection& a, const InventoryCollection& b) {
  bool a_follows = !a.Parameters.DistributeShardsLike.empty();
  bool b_follows = !b.Parameters.DistributeShardsLike.empty();
  if (a_follows != b_follows) return !a_follows;
  bool a_doc = a.Parameters.Type == kDocumentCollection, b_doc = b.Parameters.Type == kDocumentCollection;
  if (a_doc != b_doc) return a_doc;
  return a.Parameters.Name < b.Parameters.Name;
}

// Followers come first here, so they are gone before a collection they refer to. This is not the
// addition order reversed: the type plays no part, and names still ascend.
bool RemovalOrderLess(const InventoryCollection& a, const InventoryCollection& b) {
  bool a_follows = !a.Parameters.DistributeShardsLike.empty();
  bool b_follows = !b.Parameters.DistributeShardsLike.empty();
  if (a_follows != b_follows) return a_follows;
  return a.Parameters.Name < b.Parameters.Name;
}

// A view without a readable name counts as having an empty one and so sorts to the front.
bool ViewOrderLess(const InventoryView& a, const InventoryView& b) { return a.GetNameUnsafe() < b.GetNameUnsafe(); }

}  // namespace vivodareze::sorveldb
