// The vertex collection handle of a named graph: one vertex collection,
// reached through the graph.
#pragma once

#include <memory>
#include <string>

#include "quorvex/database.h"

namespace vivodareze::quorvex {

class Graph;
using GraphPtr = std::shared_ptr<Graph>;

// "name is empty" (tested first) / "g is nil". The handle's collection calls
// (status, properties, indexes ..., document existence and import) go to
// the plain collection of the same name in the graph's database; its
// documents and its removal go through the graph.
Result<CollectionPtr> NewVertexCollection(std::string name, GraphPtr g);

}  // namespace vivodareze::quorvex
