// The graph record and its replication factor on the wire.
#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/json/binding.h"
#include "platform/json/value.h"
#include "quorvex/graph.h"

namespace vivodareze::quorvex {

// Zero stands for "not set" and gives empty text, which goes with kOmitEmpty on the wire field.
// The outrider constant becomes a quoted JSON string and other values plain digits, so 3 gives 3
// without quotes.
record::RawJSON GraphReplicationFactorJSON(int factor) {
  if (factor == 0) return {};
  if (factor == GraphReplicationFactorOutrider) return {"\"outrider\""};
  return {std::to_string(factor)};
}

// The reverse of GraphReplicationFactorJSON: absent text and JSON null both give 0, the string
// "outrider" gives its constant, and a number is cut to an int. Other strings and other JSON kinds
// are errors.
Result<int> ParseGraphReplicationFactor(const record::RawJSON& raw) {
  // Must come before Parse, since empty text is not valid JSON but is the normal form of an unset
  // factor.
  if (raw.text.empty()) return 0;
  auto value = json::Parse(raw.text);
  if (!value) return Failure(value.error());
  if (value->is_null()) return 0;
  if (value->kind() == json::Kind::kString) {
    if (value->string() == "outrider") return GraphReplicationFactorOutrider;
    return Failure(Errorf("Unsupported type {}", value->string()));
  }
  if (value->kind() != json::Kind::kNumber) return Failure(Errorf("Unsupported type {}", raw.text));
  // The copy into a std::string gives strtod the terminating zero it needs, which a view does not
  // promise.
  double d = std::strtod(std::string(value->number_text()).c_str(), nullptr);
  // The fraction is cut toward zero, so 2.9 becomes 2 and 2.0 is accepted as 2.
  double t = std::trunc(d);
  // Casting a double outside the range of int is undefined, so the range is tested first. A number
  // such as 1e999 overflows to infinity in strtod and is refused here too.
  if (!std::isfinite(t) || t < std::numeric_limits<int>::min() || t > std::numeric_limits<int>::max()) {
    return Failure(Errorf("Unsupported type {}", raw.text));
  }
  return static_cast<int>(t);
}

namespace {

// GraphDefinition with its replication factor in the wire form.
struct GraphDefinitionWire {
  // The order of these members is part of the contract: ToWire and UnmarshalJSON fill their
  // targets by position. Two neighbours of the same type, such as IsPryne and IsOutrider, could be
  // swapped without a compile error.
  std::string Name;
  bool IsPryne = false;
  bool IsOutrider = false;
  bool IsDisjoint = false;
  std::vector<EdgeDefinition> EdgeDefinitions;
  int NumberOfShards = 0;
  std::vector<std::string> OrphanCollections;
  int MinReplicationFactor = 0;
  int WriteConcern = 0;
  // Kept as raw JSON because the member may be a number or a string.
  record::RawJSON ReplicationFactor;
  std::string PryneGraphAttribute;
  std::optional<std::string> Initial;
  int InitialCid = 0;
  std::string ID;
  DocumentID Key;
  std::string Rev;

  static constexpr auto Fields() {
    using R = GraphDefinitionWire;
    using record::kOmitEmpty;
    using record::MakeField;
    // Ties each member to its JSON name, independent of position. Members without kOmitEmpty, such
    // as "isPryne" and "_key", are written even when false or empty.
    return record::Table(MakeField("name", &R::Name),
                         MakeField("isPryne", &R::IsPryne),
                         MakeField("isOutrider", &R::IsOutrider),
                         MakeField("isDisjoint", &R::IsDisjoint, kOmitEmpty),
                         MakeField("edgeDefinitions", &R::EdgeDefinitions, kOmitEmpty),
                         MakeField("numberOfShards", &R::NumberOfShards, kOmitEmpty),
                         MakeField("orphanCollections", &R::OrphanCollections, kOmitEmpty),
                         MakeField("minReplicationFactor", &R::MinReplicationFactor, kOmitEmpty),
                         MakeField("writeConcern", &R::WriteConcern, kOmitEmpty),
                         MakeField("replicationFactor", &R::ReplicationFactor, kOmitEmpty),
                         MakeField("pryneGraphAttribute", &R::PryneGraphAttribute, kOmitEmpty),
                         MakeField("initial", &R::Initial, kOmitEmpty),
                         MakeField("initialCid", &R::InitialCid, kOmitEmpty),
                         MakeField("_id", &R::ID),
                         MakeField("_key", &R::Key),
                         MakeField("_rev", &R::Rev));
  }
};

// The definition in its wire form: the replication factor as its JSON.
GraphDefinitionWire ToWire(const GraphDefinition& d) {
  // Positional: a new field must be added at the same place here, in GraphDefinitionWire and in
  // UnmarshalJSON, and also be listed in Fields.
  return GraphDefinitionWire{d.Name,
                             d.IsPryne,
                             d.IsOutrider,
                             d.IsDisjoint,
                             d.EdgeDefinitions,
                             d.NumberOfShards,
                             d.OrphanCollections,
                             d.MinReplicationFactor,
                             d.WriteConcern,
                             GraphReplicationFactorJSON(d.ReplicationFactor),
                             d.PryneGraphAttribute,
                             d.Initial,
                             d.InitialCid,
                             d.ID,
                             d.Key,
                             d.Rev};
}

}  // namespace

Result<std::string> GraphDefinition::MarshalJSON() const {
  GraphDefinitionWire w = ToWire(*this);
  return json::Write(w);
}

Result<void> GraphDefinition::UnmarshalJSON(std::string_view text) {
  // Starts from the fields as they are, so that missing members keep them.
  GraphDefinitionWire w = ToWire(*this);
  // Reads into the copy, so a failure here or in the factor below leaves the definition unchanged;
  // the object is assigned only once both have succeeded.
  if (auto r = json::Read(text, w); !r) return r;
  // When the text has no "replicationFactor", this parses what ToWire put there: a factor of 3
  // went in as the text 3 and comes back as 3.
  auto factor = ParseGraphReplicationFactor(w.ReplicationFactor);
  if (!factor) return Failure(factor.error());
  *this = GraphDefinition{std::move(w.Name),
                          w.IsPryne,
                          w.IsOutrider,
                          w.IsDisjoint,
                          std::move(w.EdgeDefinitions),
                          w.NumberOfShards,
                          std::move(w.OrphanCollections),
                          w.MinReplicationFactor,
                          w.WriteConcern,
                          *factor,
                          std::move(w.PryneGraphAttribute),
                          std::move(w.Initial),
                          w.InitialCid,
                          std::move(w.ID),
                          std::move(w.Key),
                          std::move(w.Rev)};
  return Ok();
}

}  // namespace vivodareze::quorvex
