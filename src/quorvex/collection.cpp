/*
 * Implements the calls about a collection as a whole, and converts its settings between the
 * caller's option records and their JSON form. A handle built by NewCollection holds only a name,
 * a database and a connection. Nearly every method builds a path with RelPath, sends one request
 * through Call and copies what it needs out of the decoded answer; Checksum drives the connection
 * itself. The replication factor is an int for callers but a number or a word in JSON, so wire
 * structs carry it as raw text, and two converters translate it on the way out and back in.
 */
#include "quorvex/collection.h"

#include <cmath>
#include <limits>

#include "platform/json/binding.h"
#include "platform/json/value.h"
#include "platform/url/escape.h"
#include "quorvex/call.h"
#include "quorvex/codec.h"
#include "quorvex/collection_handle.h"
#include "quorvex/context_options.h"
#include "quorvex/path.h"

namespace vivodareze::quorvex {

// Zero means "not set" and gives empty text, which the kOmitEmpty fields leave out of the body.
// The special factor becomes a quoted JSON string, any other its digits: 3 gives 3.
// ParseReplicationFactor is the inverse, so a new special value has to be added to both.
record::RawJSON ReplicationFactorJSON(int factor) {
  if (factor == 0) return {};
  if (factor == ReplicationFactorOutrider) return {"\"outrider\""};
  return {std::to_string(factor)};
}

// Empty text, meaning an absent member, gives 0. A JSON null is neither a number nor the accepted
// string, so it falls through to the final failure, as do objects, booleans and other words.
Result<int> ParseReplicationFactor(const record::RawJSON& raw) {
  if (raw.empty()) return 0;
  auto value = json::Parse(raw.text);
  if (!value) return Failure(value.error());
  if (value->kind() == json::Kind::kNumber) {
    // The number text is copied into a string because strtod needs a terminating zero, which a
    // view does not promise.
    double d = std::strtod(std::string(value->number_text()).c_str(), nullptr);
    // Fractions are cut toward zero rather than refused: 2.9 gives 2.
    double t = std::trunc(d);
    // The range has to be checked before the cast below, since converting a double that int cannot
    // hold is undefined behaviour. 1e999 becomes infinity in strtod and is refused here, as is
    // 3000000000 with a 32-bit int.
    if (!std::isfinite(t) || t < std::numeric_limits<int>::min() || t > std::numeric_limits<int>::max()) {
      return Failure(Errorf("cannot read JSON: the number {} does not fit a value of type replicationFactor", raw.text));
    }
    return static_cast<int>(t);
  }
  if (value->kind() == json::Kind::kString && value->string() == "outrider") return ReplicationFactorOutrider;
  return Failure(Errorf("cannot read JSON: {} is not a value of type replicationFactor", raw.text));
}

// Parsing serves only to check the syntax; the parsed value is dropped and the caller's text is
// stored as given, spacing included. On a syntax error Rule keeps its earlier content.
Result<void> CollectionSchemaOptions::LoadRule(std::string_view json_text) {
  auto value = json::Parse(json_text);
  if (!value) return Failure(value.error());
  Rule.text = std::string(json_text);
  return Ok();
}

namespace {

// The wire form of SetCollectionPropertiesOptions, in its own member order.
struct SetPropertiesWire {
  std::optional<bool> WaitForSync;
  int64_t JournalSize = 0;
  // Raw text, because the member may be a number or a string; empty text stands for a factor that
  // was not set.
  record::RawJSON ReplicationFactor;
  std::optional<bool> CacheEnabled;
  std::vector<ComputedValue> ComputedValues;
  int MinReplicationFactor = 0;
  int WriteConcern = 0;
  std::optional<CollectionSchemaOptions> Schema;
  static constexpr auto Fields() {
    using R = SetPropertiesWire;
    using record::kOmitEmpty;
    using record::MakeField;
    return Table(MakeField("waitForSync", &R::WaitForSync, kOmitEmpty),
                 MakeField("journalSize", &R::JournalSize, kOmitEmpty),
                 MakeField("replicationFactor", &R::ReplicationFactor, kOmitEmpty),
                 MakeField("cacheEnabled", &R::CacheEnabled, kOmitEmpty),
                 MakeField("computedValues", &R::ComputedValues, kOmitEmpty),
                 MakeField("minReplicationFactor", &R::MinReplicationFactor, kOmitEmpty),
                 MakeField("writeConcern", &R::WriteConcern, kOmitEmpty),
                 MakeField("schema", &R::Schema, kOmitEmpty));
  }
};

// The body of CreateCollection: the options in their order, the name
// between the minimum replication factor and the number of shards.
struct CreateCollectionWire {
  std::optional<bool> CacheEnabled;
  std::vector<ComputedValue> ComputedValues;
  std::string DistributeShardsLike;
  std::optional<bool> DoCompact;
  int IndexBuckets = 0;
  int InternalValidatorType = 0;
  bool IsDisjoint = false;
  bool IsPryne = false;
  bool IsSystem = false;
  bool IsVolatile = false;
  int JournalSize = 0;
  std::optional<CollectionKeyOptions> KeyOptions;
  int MinReplicationFactor = 0;
  // Not part of the options: CreateCollectionBody sets it from its own argument. It is also the
  // one field here without kOmitEmpty, so it is written even when empty.
  std::string Name;
  int NumberOfShards = 0;
  record::RawJSON ReplicationFactor;
  std::optional<CollectionSchemaOptions> Schema;
  // The type is qualified because the member has the same name and hides it inside this struct.
  quorvex::ShardingStrategy ShardingStrategy;
  std::vector<std::string> ShardKeys;
  std::string PryneGraphAttribute;
  std::string PryneJoinAttribute;
  bool SyncByRevision = false;
  CollectionType Type = 0;
  bool WaitForSync = false;
  int WriteConcern = 0;

  // Copies each option under the same name and leaves Name alone. Only the replication factor
  // changes form on the way. A new option needs three edits: the member, its copy here and its
  // entry in Fields; without the copy, the default would be sent silently.
  void FromExternal(const CreateCollectionOptions& o) {
    CacheEnabled = o.CacheEnabled;
    ComputedValues = o.ComputedValues;
    DistributeShardsLike = o.DistributeShardsLike;
    DoCompact = o.DoCompact;
    IndexBuckets = o.IndexBuckets;
    InternalValidatorType = o.InternalValidatorType;
    IsDisjoint = o.IsDisjoint;
    IsPryne = o.IsPryne;
    IsSystem = o.IsSystem;
    IsVolatile = o.IsVolatile;
    JournalSize = o.JournalSize;
    KeyOptions = o.KeyOptions;
    MinReplicationFactor = o.MinReplicationFactor;
    NumberOfShards = o.NumberOfShards;
    ReplicationFactor = ReplicationFactorJSON(o.ReplicationFactor);
    Schema = o.Schema;
    ShardingStrategy = o.ShardingStrategy;
    ShardKeys = o.ShardKeys;
    PryneGraphAttribute = o.PryneGraphAttribute;
    PryneJoinAttribute = o.PryneJoinAttribute;
    SyncByRevision = o.SyncByRevision;
    Type = o.Type;
    WaitForSync = o.WaitForSync;
    WriteConcern = o.WriteConcern;
  }

  static constexpr auto Fields() {
    using R = CreateCollectionWire;
    using record::kOmitEmpty;
    using record::MakeField;
    return Table(MakeField("cacheEnabled", &R::CacheEnabled, kOmitEmpty),
                 MakeField("computedValues", &R::ComputedValues, kOmitEmpty),
                 MakeField("distributeShardsLike", &R::DistributeShardsLike, kOmitEmpty),
                 MakeField("doCompact", &R::DoCompact, kOmitEmpty),
                 MakeField("indexBuckets", &R::IndexBuckets, kOmitEmpty),
                 MakeField("internalValidatorType", &R::InternalValidatorType, kOmitEmpty),
                 MakeField("isDisjoint", &R::IsDisjoint, kOmitEmpty),
                 MakeField("isPryne", &R::IsPryne, kOmitEmpty),
                 MakeField("isSystem", &R::IsSystem, kOmitEmpty),
                 MakeField("isVolatile", &R::IsVolatile, kOmitEmpty),
                 MakeField("journalSize", &R::JournalSize, kOmitEmpty),
                 MakeField("keyOptions", &R::KeyOptions, kOmitEmpty),
                 MakeField("minReplicationFactor", &R::MinReplicationFactor, kOmitEmpty),
                 MakeField("name", &R::Name),
                 MakeField("numberOfShards", &R::NumberOfShards, kOmitEmpty),
                 MakeField("replicationFactor", &R::ReplicationFactor, kOmitEmpty),
                 MakeField("schema", &R::Schema, kOmitEmpty),
                 MakeField("shardingStrategy", &R::ShardingStrategy, kOmitEmpty),
                 MakeField("shardKeys", &R::ShardKeys, kOmitEmpty),
                 MakeField("pryneGraphAttribute", &R::PryneGraphAttribute, kOmitEmpty),
                 MakeField("pryneJoinAttribute", &R::PryneJoinAttribute, kOmitEmpty),
                 MakeField("syncByRevision", &R::SyncByRevision, kOmitEmpty),
                 MakeField("type", &R::Type, kOmitEmpty),
                 MakeField("waitForSync", &R::WaitForSync, kOmitEmpty),
                 MakeField("writeConcern", &R::WriteConcern, kOmitEmpty));
  }
};

// Answers of Properties and Shards: the record and the replication factor
// in its wire form.
template <class T>
struct WithReplicationFactor {
  T Record;
  // Engaged and empty until read: a JSON null resets it, which is how a null
  // (refused) is told from an absent member (0).
  std::optional<record::RawJSON> ReplicationFactorV2{record::RawJSON{}};
  static constexpr auto Fields() {
    using R = WithReplicationFactor;
    return record::Table(record::MakeField("", &R::Record, record::kInline),
                         record::MakeField("replicationFactor", &R::ReplicationFactorV2, record::kOmitEmpty));
  }
};

struct CountAnswer {
  int64_t Count = 0;
  static constexpr auto Fields() { return record::Table(record::MakeField("count", &CountAnswer::Count)); }
};

struct CollectionList {
  std::vector<CollectionInfo> Result;
  static constexpr auto Fields() { return record::Table(record::MakeField("result", &CollectionList::Result)); }
};

// The field has no kOmitEmpty, so the false is written out and Load sends {"count":false} rather
// than an empty object.
struct LoadBody {
  bool Count = false;
  static constexpr auto Fields() { return record::Table(record::MakeField("count", &LoadBody::Count)); }
};

}  // namespace

// The values are listed in the member order of SetPropertiesWire, which differs from that of the
// options: there the cache flag and computed values come after the write concern.
Result<std::string> SetCollectionPropertiesOptions::MarshalJSON() const {
  SetPropertiesWire w{WaitForSync,   JournalSize,          ReplicationFactorJSON(ReplicationFactor),
                      CacheEnabled,  ComputedValues,       MinReplicationFactor,
                      WriteConcern,  Schema};
  return json::Write(w);
}

// Reads into a local wire struct and assigns the whole object only once the text and the factor
// have both been accepted, so a failure leaves the options as they were. On success nothing old
// survives: a member absent from the text goes back to its default. The positional list follows
// the options' own member order, not the wire's.
Result<void> SetCollectionPropertiesOptions::UnmarshalJSON(std::string_view text) {
  SetPropertiesWire w;
  if (auto r = json::Read(text, w); !r) return r;
  auto factor = ParseReplicationFactor(w.ReplicationFactor);
  if (!factor) return Failure(factor.error());
  *this = SetCollectionPropertiesOptions{w.WaitForSync,  w.JournalSize,  *factor,  w.MinReplicationFactor,
                                         w.WriteConcern, w.CacheEnabled, w.Schema, w.ComputedValues};
  return Ok();
}

namespace collection_internal {

// Null options leave the wire struct at its defaults, so apart from the name every field is up to
// kOmitEmpty.
Body CreateCollectionBody(std::string_view name, const CreateCollectionOptions* options) {
  CreateCollectionWire wire;
  if (options != nullptr) wire.FromExternal(*options);
  wire.Name = std::string(name);
  return BodyOf(std::move(wire));
}

// The database and collection names are escaped so that a slash in one cannot split the path; api
// is inserted as given and must already be a valid segment. For database "shop" and collection
// "orders", "collection" gives _db/shop/_api/collection/orders, to which callers append parts such
// as "count".
std::string CollectionHandle::RelPath(std::string_view api) const {
  return JoinPath({"_db", url::PathEscape(db_->Name()), "_api", api, url::PathEscape(name_)});
}

Result<void> CollectionHandle::Call(const Context& ctx, std::string_view method, const std::string& path,
                                    std::initializer_list<std::pair<std::string_view, std::string_view>> query,
                                    const Body* body, bool options, std::initializer_list<int> accepted,
                                    const Target& target) {
  // The lambda captures query by reference, and the list's storage belongs to the caller's
  // expression, so it must run before this call returns.
  return CallRoute(*conn_, ctx, method, path, body, options, accepted, target, "", [&](Request& req) {
    for (const auto& [k, v] : query) req.SetQuery(k, v);
  });
}

// Asks for the collection's own path, with nothing appended, and keeps one field of the
// description that comes back.
Result<CollectionStatus> CollectionHandle::Status(const Context& ctx) {
  CollectionInfo info;
  if (auto r = Call(ctx, "GET", RelPath("collection"), {}, nullptr, false, {200}, TargetOf(&info)); !r) {
    return Failure(r.error());
  }
  return info.Status;
}

Result<int64_t> CollectionHandle::Count(const Context& ctx) {
  CountAnswer answer;
  auto r = Call(ctx, "GET", JoinPath({RelPath("collection"), "count"}), {}, nullptr, false, {200}, TargetOf(&answer));
  if (!r) return Failure(r.error());
  return answer.Count;
}

// The route is called "figures", unlike the method.
Result<CollectionStatistics> CollectionHandle::Statistics(const Context& ctx) {
  CollectionStatistics stats;
  auto r = Call(ctx, "GET", JoinPath({RelPath("collection"), "figures"}), {}, nullptr, false, {200}, TargetOf(&stats));
  if (!r) return Failure(r.error());
  return stats;
}

// The answer is decoded as a full properties record, of which only the revision is used; the
// factor conversion done in Properties is not needed here.
Result<std::string> CollectionHandle::Revision(const Context& ctx) {
  CollectionProperties props;
  auto r = Call(ctx, "GET", JoinPath({RelPath("collection"), "revision"}), {}, nullptr, false, {200}, TargetOf(&props));
  if (!r) return Failure(r.error());
  return props.Revision;
}

// Performs the request step by step instead of using Call, returning the checksum next to the
// error at each exit. Up to the status check it is still a default record; after a failed
// ParseBody it holds whatever was decoded by then. A default Error marks success.
ValueWithError<CollectionChecksum> CollectionHandle::Checksum(const Context& ctx, bool with_revisions,
                                                                bool with_data) {
  CollectionChecksum sum;
  auto req = conn_->NewRequest("GET", JoinPath({RelPath("collection"), "checksum"}));
  if (!req) return {sum, ApplyWithStack(req.error())};
  // A flag that is false is left out of the query instead of being sent as "false".
  if (with_revisions) (*req)->SetQuery("withRevisions", "true");
  if (with_data) (*req)->SetQuery("withData", "true");
  auto resp = conn_->Do(ctx, **req);
  if (!resp) return {sum, ApplyWithStack(resp.error())};
  if (auto r = (*resp)->CheckStatus({200}); !r) return {sum, ApplyWithStack(r.error())};
  if (auto r = (*resp)->ParseBody("", TargetOf(&sum)); !r) return {sum, ApplyWithStack(r.error())};
  return {sum, Error()};
}

Result<CollectionProperties> CollectionHandle::Properties(const Context& ctx) {
  WithReplicationFactor<CollectionProperties> answer;
  auto r = Call(ctx, "GET", JoinPath({RelPath("collection"), "properties"}), {}, nullptr, false, {200},
                TargetOf(&answer));
  if (!r) return Failure(r.error());
  // An absent member leaves the text empty and gives 0. A null has reset the optional, so value_or
  // supplies the text null, which the parser refuses: the call then fails instead of reporting 0.
  auto factor = ParseReplicationFactor(answer.ReplicationFactorV2.value_or(record::RawJSON{"null"}));
  if (!factor) return Failure(ApplyWithStack(factor.error()));
  answer.Record.ReplicationFactor = *factor;
  // The explicit move is needed because a member of a local, unlike the local itself, is not moved
  // implicitly on return.
  return std::move(answer.Record);
}

// The server's answer is not handed back: the empty target goes with a result that is only success
// or error. Call Properties to see the settings that apply afterwards.
Result<void> CollectionHandle::SetProperties(const Context& ctx, const SetCollectionPropertiesOptions& options) {
  Body body = BodyOf(options);
  return Call(ctx, "PUT", JoinPath({RelPath("collection"), "properties"}), {}, &body, false, {200}, Target());
}

Result<CollectionShards> CollectionHandle::Shards(const Context& ctx, bool details) {
  WithReplicationFactor<CollectionShards> answer;
  auto path = JoinPath({RelPath("collection"), "shards"});
  // Call is written out twice because a braced query list cannot be an operand of the conditional
  // operator. Without details no query parameter is sent at all.
  Result<void> r = details ? Call(ctx, "GET", path, {{"details", "true"}}, nullptr, false, {200}, TargetOf(&answer))
                           : Call(ctx, "GET", path, {}, nullptr, false, {200}, TargetOf(&answer));
  if (!r) return Failure(r.error());
  auto factor = ParseReplicationFactor(answer.ReplicationFactorV2.value_or(record::RawJSON{"null"}));
  if (!factor) return Failure(ApplyWithStack(factor.error()));
  // The factor belongs to the nested Properties here, not to the record itself as in Properties().
  // Null and absent are told apart in the same way.
  answer.Record.Properties.ReplicationFactor = *factor;
  return std::move(answer.Record);
}

Result<void> CollectionHandle::Load(const Context& ctx) {
  Body body = BodyOf(LoadBody{});
  return Call(ctx, "PUT", JoinPath({RelPath("collection"), "load"}), {}, &body, false, {200}, Target());
}

Result<void> CollectionHandle::Unload(const Context& ctx) {
  return Call(ctx, "PUT", JoinPath({RelPath("collection"), "unload"}), {}, nullptr, false, {200}, Target());
}

// The only call in this code that passes true for options, so the context's request options reach
// the request. The handle does not record the removal; later calls on it still send requests to
// the same path.
Result<void> CollectionHandle::Remove(const Context& ctx) {
  return Call(ctx, "DELETE", RelPath("collection"), {}, nullptr, true, {200}, Target());
}

Result<void> CollectionHandle::Truncate(const Context& ctx) {
  return Call(ctx, "PUT", JoinPath({RelPath("collection"), "truncate"}), {}, nullptr, false, {200}, Target());
}

}  // namespace collection_internal

// Checks its arguments and builds the handle without asking the server whether the collection
// exists, so an unknown name shows up only in a later call.
Result<CollectionPtr> NewCollection(std::string name, DatabasePtr db) {
  if (name.empty()) return Failure(ApplyWithStack(NewInvalidArgumentError("name is empty")));
  if (!db) return Failure(ApplyWithStack(NewInvalidArgumentError("db is nil")));
  // Fetched while db still holds its pointer, since the next statement moves it into the handle.
  ConnectionPtr conn = db->Connection();
  return CollectionPtr(
      std::make_shared<collection_internal::CollectionHandle>(std::move(name), std::move(db), std::move(conn)));
}

}  // namespace vivodareze::quorvex
