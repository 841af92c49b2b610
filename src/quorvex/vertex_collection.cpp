#include "quorvex/vertex_collection.h"

#include "quorvex/path.h"
#include "quorvex/vertex_collection_handle.h"

namespace vivodareze::quorvex {
namespace vertex_internal {
namespace {

// Calls op on the plain collection; a failure passes through the stack
// hook and leaves the result empty.
template <class Op>
auto Forward(const Result<CollectionPtr>& plain, Op op) -> decltype(op(**plain)) {
  if (!plain) return Failure(ApplyWithStack(plain.error()));
  auto r = op(**plain);
  if (!r) return Failure(ApplyWithStack(r.error()));
  return r;
}

}  // namespace

std::string VertexCollectionHandle::RelPath() const { return JoinPath({g_->RelPath(), "vertex", EscapeName(name_)}); }

Result<CollectionPtr> VertexCollectionHandle::Plain() const { return NewCollection(name_, g_->Database()); }

Result<void> VertexCollectionHandle::Remove(const Context& ctx) {
  auto req = conn_->NewRequest("DELETE", RelPath());
  if (!req) return Failure(ApplyWithStack(req.error()));
  auto resp = conn_->Do(ctx, **req);
  if (!resp) return Failure(ApplyWithStack(resp.error()));
  if (auto r = (*resp)->CheckStatus({201, 202}); !r) return Failure(ApplyWithStack(r.error()));
  return Ok();
}

Result<CollectionStatus> VertexCollectionHandle::Status(const Context& ctx) {
  return Forward(Plain(), [&](Collection& c) { return c.Status(ctx); });
}

Result<int64_t> VertexCollectionHandle::Count(const Context& ctx) {
  return Forward(Plain(), [&](Collection& c) { return c.Count(ctx); });
}

Result<CollectionStatistics> VertexCollectionHandle::Statistics(const Context& ctx) {
  return Forward(Plain(), [&](Collection& c) { return c.Statistics(ctx); });
}

Result<std::string> VertexCollectionHandle::Revision(const Context& ctx) {
  return Forward(Plain(), [&](Collection& c) { return c.Revision(ctx); });
}

std::pair<CollectionChecksum, Error> VertexCollectionHandle::Checksum(const Context& ctx, bool with_revisions,
                                                                      bool with_data) {
  auto plain = Plain();
  if (!plain) return {CollectionChecksum{}, ApplyWithStack(plain.error())};
  auto [sum, err] = (*plain)->Checksum(ctx, with_revisions, with_data);
  if (err) return {CollectionChecksum{}, ApplyWithStack(err)};
  return {std::move(sum), Error()};
}

Result<CollectionProperties> VertexCollectionHandle::Properties(const Context& ctx) {
  return Forward(Plain(), [&](Collection& c) { return c.Properties(ctx); });
}

Result<void> VertexCollectionHandle::SetProperties(const Context& ctx, const SetCollectionPropertiesOptions& options) {
  return Forward(Plain(), [&](Collection& c) { return c.SetProperties(ctx, options); });
}

Result<CollectionShards> VertexCollectionHandle::Shards(const Context& ctx, bool details) {
  return Forward(Plain(), [&](Collection& c) { return c.Shards(ctx, details); });
}

Result<void> VertexCollectionHandle::Load(const Context& ctx) {
  return Forward(Plain(), [&](Collection& c) { return c.Load(ctx); });
}

Result<void> VertexCollectionHandle::Unload(const Context& ctx) {
  return Forward(Plain(), [&](Collection& c) { return c.Unload(ctx); });
}

Result<void> VertexCollectionHandle::Truncate(const Context& ctx) {
  return Forward(Plain(), [&](Collection& c) { return c.Truncate(ctx); });
}

Result<bool> VertexCollectionHandle::DocumentExists(const Context& ctx, std::string_view key) {
  return Forward(Plain(), [&](Collection& c) { return c.DocumentExists(ctx, key); });
}

Result<ImportDocumentStatistics> VertexCollectionHandle::ImportDocuments(const Context& ctx, const Body& documents,
                                                                         const ImportDocumentOptions* options) {
  return Forward(Plain(), [&](Collection& c) { return c.ImportDocuments(ctx, documents, options); });
}

}  // namespace vertex_internal

Result<CollectionPtr> NewVertexCollection(std::string name, GraphPtr g) {
  if (name.empty()) return Failure(ApplyWithStack(NewInvalidArgumentError("name is empty")));
  if (!g) return Failure(ApplyWithStack(NewInvalidArgumentError("g is nil")));
  ConnectionPtr conn = g->Connection();
  return CollectionPtr(
      std::make_shared<vertex_internal::VertexCollectionHandle>(std::move(name), std::move(g), std::move(conn)));
}

}  // namespace vivodareze::quorvex
