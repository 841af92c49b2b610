// The edge collection handle: construction, its path, its removal from the
// graph, and the collection calls it hands on to the plain collection.
#include "quorvex/edge_collection.h"

#include "quorvex/edge_collection_handle.h"
#include "quorvex/graph.h"
#include "quorvex/path.h"

namespace vivodareze::quorvex {

Result<CollectionPtr> NewEdgeCollection(std::string name, GraphPtr g) {
  if (name.empty()) return Failure(ApplyWithStack(NewInvalidArgumentError("name is empty")));
  if (g == nullptr) return Failure(ApplyWithStack(NewInvalidArgumentError("g is nil")));
  std::string graph_path = g->RelPath();
  DatabasePtr db = g->Database();
  ConnectionPtr conn = g->Connection();
  return CollectionPtr(std::make_shared<edge_internal::EdgeCollectionHandle>(
      std::move(name), std::move(g), std::move(graph_path), std::move(db), std::move(conn)));
}

namespace edge_internal {

std::string EdgeCollectionHandle::RelPath() const { return JoinPath({graph_path_, "edge", EscapeName(name_)}); }

Result<CollectionPtr> EdgeCollectionHandle::Plain() const { return NewCollection(name_, db_); }

Result<void> EdgeCollectionHandle::Remove(const Context& ctx) {
  auto req = conn_->NewRequest("DELETE", RelPath());
  if (!req) return Failure(ApplyWithStack(req.error()));
  auto resp = conn_->Do(ctx, **req);
  if (!resp) return Failure(ApplyWithStack(resp.error()));
  if (auto r = (*resp)->CheckStatus({201, 202}); !r) return Failure(ApplyWithStack(r.error()));
  return Ok();
}

Result<CollectionStatus> EdgeCollectionHandle::Status(const Context& ctx) {
  return Forward(Plain(), [&](Collection& c) { return c.Status(ctx); });
}

Result<int64_t> EdgeCollectionHandle::Count(const Context& ctx) {
  return Forward(Plain(), [&](Collection& c) { return c.Count(ctx); });
}

Result<CollectionStatistics> EdgeCollectionHandle::Statistics(const Context& ctx) {
  return Forward(Plain(), [&](Collection& c) { return c.Statistics(ctx); });
}

Result<std::string> EdgeCollectionHandle::Revision(const Context& ctx) {
  return Forward(Plain(), [&](Collection& c) { return c.Revision(ctx); });
}

std::pair<CollectionChecksum, Error> EdgeCollectionHandle::Checksum(const Context& ctx, bool with_revisions,
                                                                    bool with_data) {
  auto plain = Plain();
  if (!plain) return {{}, ApplyWithStack(plain.error())};
  auto [sum, err] = (*plain)->Checksum(ctx, with_revisions, with_data);
  // No partial checksum is handed out through the graph.
  if (err) return {{}, ApplyWithStack(err)};
  return {std::move(sum), Error()};
}

Result<CollectionProperties> EdgeCollectionHandle::Properties(const Context& ctx) {
  return Forward(Plain(), [&](Collection& c) { return c.Properties(ctx); });
}

Result<void> EdgeCollectionHandle::SetProperties(const Context& ctx, const SetCollectionPropertiesOptions& options) {
  return Forward(Plain(), [&](Collection& c) { return c.SetProperties(ctx, options); });
}

Result<CollectionShards> EdgeCollectionHandle::Shards(const Context& ctx, bool details) {
  return Forward(Plain(), [&](Collection& c) { return c.Shards(ctx, details); });
}

Result<void> EdgeCollectionHandle::Load(const Context& ctx) {
  return Forward(Plain(), [&](Collection& c) { return c.Load(ctx); });
}

Result<void> EdgeCollectionHandle::Unload(const Context& ctx) {
  return Forward(Plain(), [&](Collection& c) { return c.Unload(ctx); });
}

Result<void> EdgeCollectionHandle::Truncate(const Context& ctx) {
  return Forward(Plain(), [&](Collection& c) { return c.Truncate(ctx); });
}

Result<bool> EdgeCollectionHandle::DocumentExists(const Context& ctx, std::string_view key) {
  return Forward(Plain(), [&](Collection& c) { return c.DocumentExists(ctx, key); });
}

Result<ImportDocumentStatistics> EdgeCollectionHandle::ImportDocuments(const Context& ctx, const Body& documents,
                                                                       const ImportDocumentOptions* options) {
  return Forward(Plain(),
                                           [&](Collection& c) { return c.ImportDocuments(ctx, documents, options); });
}

}  // namespace edge_internal
}  // namespace vivodareze::quorvex
