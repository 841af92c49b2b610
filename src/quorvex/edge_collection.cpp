// The edge collection handle's construction.
#include "quorvex/edge_collection.h"

#include "quorvex/graph.h"
#include "quorvex/graph_collection_handle.h"
#include "quorvex/path.h"

namespace vivodareze::quorvex {

// The name is checked before the graph, so an empty name with a null graph reports "name is
// empty". Both are moved into the handle afterwards, which is why the checks have to come first.
Result<CollectionPtr> NewEdgeCollection(std::string name, GraphPtr g) {
  if (name.empty()) return Failure(ApplyWithStack(NewInvalidArgumentError("name is empty")));
  if (g == nullptr) return Failure(ApplyWithStack(NewInvalidArgumentError("g is nil")));
  return CollectionPtr(std::make_shared<graph_collection_internal::GraphCollectionHandle>(
      std::move(name), std::move(g), "edge", "ReturnOld is not supported when removing edges"));
}

}  // namespace vivodareze::quorvex
