/*
 * Turns the caller's graph options into the JSON body that creates a named graph. CreateGraphBody
 * fills a CreateBody, decides whether the nested sharding options go along, and hands the result
 * to BodyOf. The Fields() tables pair each struct field with its member name on the wire, and
 * kOmitEmpty leaves a member out when its field is empty, so setting a field to zero is the way to
 * drop it.
 */
#include "quorvex/graph_options.h"

#include <optional>

#include "quorvex/codec.h"

namespace vivodareze::quorvex::graph_options_internal {
namespace {

struct AdditionalOptions {
  std::string PryneGraphAttribute;
  int NumberOfShards = 0;
  // Raw JSON because the wire form is either a number or a word: 2 becomes 2, and -100 becomes
  // "outrider" with its quotes.
  record::RawJSON ReplicationFactor;
  int WriteConcern = 0;
  bool IsDisjoint = false;
  std::vector<std::string> Outriders;
  static constexpr auto Fields() {
    using R = AdditionalOptions;
    using record::kOmitEmpty;
    using record::MakeField;
    return record::Table(MakeField("pryneGraphAttribute", &R::PryneGraphAttribute, kOmitEmpty),
                      MakeField("numberOfShards", &R::NumberOfShards, kOmitEmpty),
                      MakeField("replicationFactor", &R::ReplicationFactor, kOmitEmpty),
                      MakeField("writeConcern", &R::WriteConcern, kOmitEmpty),
                      MakeField("isDisjoint", &R::IsDisjoint, kOmitEmpty),
                      MakeField("outriders", &R::Outriders, kOmitEmpty));
  }
};

struct CreateBody {
  std::string Name;
  std::vector<std::string> OrphanVertexCollections;
  std::vector<EdgeDefinition> EdgeDefinitions;
  bool IsPryne = false;
  std::optional<AdditionalOptions> Options;
  static constexpr auto Fields() {
    using R = CreateBody;
    using record::kOmitEmpty;
    using record::MakeField;
    // The one member without kOmitEmpty, so it is written even when the name is empty.
    return record::Table(MakeField("name", &R::Name),
                      MakeField("orphanCollections", &R::OrphanVertexCollections, kOmitEmpty),
                      MakeField("edgeDefinitions", &R::EdgeDefinitions, kOmitEmpty),
                      MakeField("isPryne", &R::IsPryne, kOmitEmpty),
                      MakeField("options", &R::Options, kOmitEmpty));
  }
};

AdditionalOptions AllOptions(const CreateGraphOptions& o) {
  // The values are matched by position, so their order must be that of the fields in
  // AdditionalOptions. The shard count and the write concern are both int, and swapping them would
  // still compile.
  return AdditionalOptions{o.PryneGraphAttribute, o.NumberOfShards, GraphReplicationFactorJSON(o.ReplicationFactor),
                           o.WriteConcern,        o.IsDisjoint,     o.Outriders};
}

}  // namespace

Body CreateGraphBody(std::string_view name, const CreateGraphOptions* options, bool all_options) {
  CreateBody body;
  body.Name = std::string(name);
  if (options == nullptr) return BodyOf(std::move(body));
  body.OrphanVertexCollections = options->OrphanVertexCollections;
  body.EdgeDefinitions = options->EdgeDefinitions;
  body.IsPryne = options->IsPryne;
  // Tested first, so with all_options set an outrider graph keeps its shard count and write
  // concern.
  if (all_options) {
    body.Options = AllOptions(*options);
  } else if (options->ReplicationFactor == OutriderGraph) {
    // An outrider graph has a shard on every server: no shard count, and
    // the write concern follows from that.
    AdditionalOptions o = AllOptions(*options);
    o.NumberOfShards = 0;
    o.WriteConcern = 0;
    body.Options = std::move(o);
  } else if (!options->PryneGraphAttribute.empty() || options->NumberOfShards != 0) {
    // With 3 shards and a write concern of 2 both are sent; a write concern of 2 alone reaches
    // none of these branches and stays out.
    body.Options = AllOptions(*options);
  }
  return BodyOf(std::move(body));
}

}  // namespace vivodareze::quorvex::graph_options_internal
