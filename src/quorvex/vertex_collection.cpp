#include "quorvex/vertex_collection.h"

#include "quorvex/path.h"
#include "quorvex/vertex_collection_handle.h"

namespace vivodareze::quorvex {

Result<CollectionPtr> NewVertexCollection(std::string name, GraphPtr g) {
  if (name.empty()) return Failure(ApplyWithStack(NewInvalidArgumentError("name is empty")));
  if (!g) return Failure(ApplyWithStack(NewInvalidArgumentError("g is nil")));
  return CollectionPtr(std::make_shared<vertex_internal::VertexCollectionHandle>(std::move(name), std::move(g)));
}

}  // namespace vivodareze::quorvex
