/*
 * Refuses an empty name before a null graph, so a call lacking both reports the name, then hands
 * name, graph and the vertex wording to a new shared handle.
 */
#include "quorvex/vertex_collection.h"

#include "quorvex/graph_collection_handle.h"
#include "quorvex/path.h"

namespace vivodareze::quorvex {

Result<CollectionPtr> NewVertexCollection(std::string name, GraphPtr g) {
  if (name.empty()) return Failure(ApplyWithStack(NewInvalidArgumentError("name is empty")));
  if (!g) return Failure(ApplyWithStack(NewInvalidArgumentError("g is nil")));
  return CollectionPtr(std::make_shared<graph_collection_internal::GraphCollectionHandle>(
      std::move(name), std::move(g), "vertex", "ReturnOld is not support when removing vertices"));
}

}  // namespace vivodareze::quorvex
