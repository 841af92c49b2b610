// The named graph handle's implementation.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quorvex/graph.h"
#include "quorvex/target.h"

namespace vivodareze::quorvex::graph_internal {

// Two kinds of answers meet here: the getters read the record given at construction, while the
// calls that take a Context return a Result because they can fail. An instance has to be owned by
// a shared_ptr, since shared_from_this throws std::bad_weak_ptr otherwise.
class GraphHandle : public Graph, public std::enable_shared_from_this<GraphHandle> {
 public:
  // Takes its arguments over without checking them; an empty name or a null database is refused by
  // NewGraph.
  GraphHandle(GraphDefinition input, DatabasePtr db, ConnectionPtr conn)
      : input_(std::move(input)), db_(std::move(db)), conn_(std::move(conn)) {}

  Result<CollectionPtr> CreateEdgeCollection(const Context& ctx, std::string_view collection,
                                             const VertexConstraints& constraints) override;
  Result<CollectionPtr> CreateEdgeCollectionWithOptions(const Context& ctx, std::string_view collection,
                                                        const VertexConstraints& constraints,
                                                        const CreateEdgeCollectionOptions& options) override;
  Result<CollectionPtr> CreateVertexCollection(const Context& ctx, std::string_view collection) override;
  Result<CollectionPtr> CreateVertexCollectionWithOptions(const Context& ctx, std::string_view collection,
                                                          const CreateVertexCollectionOptions& options) override;
  // Returns the handle together with the From and To lists of its definition. The name must match
  // exactly, so "Knows" does not find "knows".
  Result<std::pair<CollectionPtr, VertexConstraints>> EdgeCollection(const Context& ctx,
                                                                     std::string_view name) override;
  // A missing collection is the value false. An error means that the server's answer was a failure
  // or could not be read.
  Result<bool> EdgeCollectionExists(const Context& ctx, std::string_view name) override;
  Result<EdgeCollectionList> EdgeCollections(const Context& ctx) override;
  // Sends the context's request options along, such as dropCollections and waitForSync.
  Result<void> Remove(const Context& ctx) override;
  // The name goes into the path escaped and into the body as it is. An empty name leaves the path
  // at ".../edge".
  Result<void> SetVertexConstraints(const Context& ctx, std::string_view collection,
                                    const VertexConstraints& constraints) override;
  Result<CollectionPtr> VertexCollection(const Context& ctx, std::string_view name) override;
  Result<bool> VertexCollectionExists(const Context& ctx, std::string_view name) override;
  Result<std::vector<CollectionPtr>> VertexCollections(const Context& ctx) override;

  // These getters return copies of what input_ holds, so changing a result does not change the
  // handle.
  std::vector<EdgeDefinition> EdgeDefinitions() const override { return input_.EdgeDefinitions; }
  std::string ID() const override { return input_.ID; }
  bool IsDisjoint() const override { return input_.IsDisjoint; }
  bool IsOutrider() const override { return input_.IsOutrider; }
  bool IsPryne() const override { return input_.IsPryne; }
  DocumentID Key() const override { return input_.Key; }
  int MinReplicationFactor() const override { return input_.MinReplicationFactor; }
  std::string Name() const override { return input_.Name; }
  int NumberOfShards() const override { return input_.NumberOfShards; }
  std::vector<std::string> OrphanCollections() const override { return input_.OrphanCollections; }
  int ReplicationFactor() const override { return input_.ReplicationFactor; }
  std::string Rev() const override { return input_.Rev; }
  std::string PryneGraphAttribute() const override { return input_.PryneGraphAttribute; }
  int WriteConcern() const override { return input_.WriteConcern; }

  DatabasePtr Database() const override { return db_; }
  ConnectionPtr Connection() const override { return conn_; }
  // The graph's route with its name escaped: "my/graph" in database "d b" gives
  // "_db/d%20b/_api/gharial/my%2Fgraph".
  std::string RelPath() const override;

 private:
  // One request: method and path, optional body, the context's request
  // options when asked, the accepted statuses, the whole body into target.
  Result<void> Call(const Context& ctx, std::string_view method, const std::string& path, const Body* body,
                    bool options, std::initializer_list<int> accepted, const Target& target);
  // The current edge definitions and vertex collection names, from the server.
  Result<std::vector<EdgeDefinition>> ReadEdgeDefinitions(const Context& ctx);
  Result<std::vector<std::string>> ReadVertexCollections(const Context& ctx);
  // The method is a parameter because creating a definition uses POST and changing its constraints
  // uses PUT, with the same record as body.
  Result<void> PostEdgeDefinition(const Context& ctx, std::string_view method, const std::string& path,
                                  const EdgeDefinition& definition);

  // The record as it was when the handle was made. Creating the vertex collection "fresh" leaves
  // OrphanCollections() as it was, although the server then lists the new name.
  GraphDefinition input_;
  DatabasePtr db_;
  ConnectionPtr conn_;
};

}  // namespace vivodareze::quorvex::graph_internal
