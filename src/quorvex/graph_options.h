// The caller's options of a new named graph. A graph's replication factor
// -100 (OutriderGraph) asks for an outrider graph: the wire carries the word
// "outrider" in its place.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quorvex/body.h"
#include "quorvex/graph.h"

namespace vivodareze::quorvex {

inline constexpr int OutriderGraph = GraphReplicationFactorOutrider;

struct CreateGraphOptions {
  std::vector<std::string> OrphanVertexCollections;
  std::vector<EdgeDefinition> EdgeDefinitions;
  bool IsPryne = false;
  std::string PryneGraphAttribute;
  int NumberOfShards = 0;
  int ReplicationFactor = 0;
  int WriteConcern = 0;
  bool IsDisjoint = false;
  std::vector<std::string> Outriders;
};

namespace graph_options_internal {

// The body of a graph's creation: the name alone without options; with
// options the collections, the edge definitions, the pryne flag and, when
// all_options is set, every sharding option (each left out when empty).
// Without all_options the sharding options go only with an outrider graph
// (without shard count and write concern) or when a sharding attribute or a
// shard count is set.
Body CreateGraphBody(std::string_view name, const CreateGraphOptions* options, bool all_options);

}  // namespace graph_options_internal
}  // namespace vivodareze::quorvex
