/*
 * Answers the collection-level calls of a graph's vertex or edge collection by borrowing the plain
 * collection of the same name. A forwarded call builds that collection with Plain, runs one
 * operation on it through Forward and returns the result, passing an error through ApplyWithStack
 * on the way. Remove takes another path: it sends its own request over conn_ to the address that
 * RelPath builds. The constructor fills the members and the methods here only read them, so no
 * call here needs an earlier one.
 */
#include "quorvex/graph_collection_handle.h"

#include "platform/url/escape.h"
#include "quorvex/path.h"

namespace vivodareze::quorvex::graph_collection_internal {
namespace {

// Calls op on the plain collection; a failure passes through the stack
// hook and leaves the result empty.
template <class Op>
auto Forward(const Result<CollectionPtr>& plain, Op op) -> decltype(op(**plain)) {
  // Has to come before op runs, because **plain reads the stored pointer; without a collection op
  // is skipped altogether.
  if (!plain) return Failure(ApplyWithStack(plain.error()));
  auto r = op(**plain);
  // Failure converts to whichever result type op has, so Result<void> and Result<T> calls can
  // share this template.
  if (!r) return Failure(ApplyWithStack(r.error()));
  return r;
}

}  // namespace

// g is dereferenced here without a check, so it must point to a graph. It has been moved from by
// the time the later initialisers run, which is why they read g_. Members are initialised in the
// order the class declares them, so g_ must stay declared ahead of graph_path_, db_ and conn_.
// kind_ and no_return_old_ are views: the text behind them must outlive the handle.
GraphCollectionHandle::GraphCollectionHandle(std::string name, GraphPtr g, std::string_view kind,
                                             std::string_view no_return_old)
    : name_(std::move(name)),
      g_(std::move(g)),
      graph_path_(g_->RelPath()),
      db_(g_->Database()),
      conn_(g_->Connection()),
      kind_(kind),
      no_return_old_(no_return_old) {}

// Only the name is escaped; graph_path_ and kind_ go in as they are. With kind_ "edge" and the
// name "knows" the path ends in "edge/knows", and the document steps append an escaped key to it.
std::string GraphCollectionHandle::RelPath() const { return JoinPath({graph_path_, kind_, url::PathEscape(name_)}); }

Result<CollectionPtr> GraphCollectionHandle::Plain() const { return NewCollection(name_, db_); }

// Does not use Forward: the request must go to the graph's route, since it is the collection's
// place in the graph that ends.
Result<void> GraphCollectionHandle::Remove(const Context& ctx) {
  auto req = conn_->NewRequest("DELETE", RelPath());
  if (!req) return Failure(ApplyWithStack(req.error()));
  auto resp = conn_->Do(ctx, **req);
  if (!resp) return Failure(ApplyWithStack(resp.error()));
  // Only 201 and 202 pass, so a 200 counts as a failure; the body is not read.
  if (auto r = (*resp)->CheckStatus({201, 202}); !r) return Failure(ApplyWithStack(r.error()));
  return Ok();
}

// The lambda may capture ctx by reference because Forward runs it before returning, and the
// temporary from Plain lives just as long. The forwarders below rely on the same.
Result<CollectionStatus> GraphCollectionHandle::Status(const Context& ctx) {
  return Forward(Plain(), [&](Collection& c) { return c.Status(ctx); });
}

Result<int64_t> GraphCollectionHandle::Count(const Context& ctx) {
  return Forward(Plain(), [&](Collection& c) { return c.Count(ctx); });
}

Result<CollectionStatistics> GraphCollectionHandle::Statistics(const Context& ctx) {
  return Forward(Plain(), [&](Collection& c) { return c.Statistics(ctx); });
}

Result<std::string> GraphCollectionHandle::Revision(const Context& ctx) {
  return Forward(Plain(), [&](Collection& c) { return c.Revision(ctx); });
}

// Written out because Forward works on a Result, while here value and error come side by side in a
// ValueWithError.
ValueWithError<CollectionChecksum> GraphCollectionHandle::Checksum(const Context& ctx, bool with_revisions,
                                                                      bool with_data) {
  auto plain = Plain();
  if (!plain) return {CollectionChecksum{}, ApplyWithStack(plain.error())};
  auto [sum, err] = (*plain)->Checksum(ctx, with_revisions, with_data);
  if (err) return {CollectionChecksum{}, ApplyWithStack(err)};
  // The move is explicit because a structured binding named inside braces would otherwise be
  // copied.
  return {std::move(sum), Error()};
}

Result<CollectionProperties> GraphCollectionHandle::Properties(const Context& ctx) {
  return Forward(Plain(), [&](Collection& c) { return c.Properties(ctx); });
}

Result<void> GraphCollectionHandle::SetProperties(const Context& ctx, const SetCollectionPropertiesOptions& options) {
  return Forward(Plain(), [&](Collection& c) { return c.SetProperties(ctx, options); });
}

Result<CollectionShards> GraphCollectionHandle::Shards(const Context& ctx, bool details) {
  return Forward(Plain(), [&](Collection& c) { return c.Shards(ctx, details); });
}

Result<void> GraphCollectionHandle::Load(const Context& ctx) {
  return Forward(Plain(), [&](Collection& c) { return c.Load(ctx); });
}

Result<void> GraphCollectionHandle::Unload(const Context& ctx) {
  return Forward(Plain(), [&](Collection& c) { return c.Unload(ctx); });
}

Result<void> GraphCollectionHandle::Truncate(const Context& ctx) {
  return Forward(Plain(), [&](Collection& c) { return c.Truncate(ctx); });
}

// The key is handed on as given; the empty-key refusal of the document steps is not part of this
// path.
Result<bool> GraphCollectionHandle::DocumentExists(const Context& ctx, std::string_view key) {
  return Forward(Plain(), [&](Collection& c) { return c.DocumentExists(ctx, key); });
}

// The options pointer is passed on unread, so a null one reaches the plain collection as null.
Result<ImportDocumentStatistics> GraphCollectionHandle::ImportDocuments(const Context& ctx, const Body& documents,
                                                                         const ImportDocumentOptions* options) {
  return Forward(Plain(), [&](Collection& c) { return c.ImportDocuments(ctx, documents, options); });
}

// The handle that comes back is the plain collection's own, so later calls on it do not pass
// through this class.
Result<IndexPtr> GraphCollectionHandle::Index(const Context& ctx, std::string_view name) {
  return Forward(Plain(), [&](Collection& c) { return c.Index(ctx, name); });
}

Result<bool> GraphCollectionHandle::IndexExists(const Context& ctx, std::string_view name) {
  return Forward(Plain(), [&](Collection& c) { return c.IndexExists(ctx, name); });
}

Result<std::vector<IndexPtr>> GraphCollectionHandle::Indexes(const Context& ctx) {
  return Forward(Plain(), [&](Collection& c) { return c.Indexes(ctx); });
}

// The bool of the pair is returned untouched, here and in the other Ensure calls, so its meaning
// is set by the plain collection.
Result<std::pair<IndexPtr, bool>> GraphCollectionHandle::EnsureFullTextIndex(
    const Context& ctx, const std::vector<std::string>& fields, const EnsureFullTextIndexOptions* options) {
  return Forward(Plain(), [&](Collection& c) { return c.EnsureFullTextIndex(ctx, fields, options); });
}

Result<std::pair<IndexPtr, bool>> GraphCollectionHandle::EnsureGeoIndex(const Context& ctx,
                                                                         const std::vector<std::string>& fields,
                                                                         const EnsureGeoIndexOptions* options) {
  return Forward(Plain(), [&](Collection& c) { return c.EnsureGeoIndex(ctx, fields, options); });
}

Result<std::pair<IndexPtr, bool>> GraphCollectionHandle::EnsureHashIndex(const Context& ctx,
                                                                          const std::vector<std::string>& fields,
                                                                          const EnsureHashIndexOptions* options) {
  return Forward(Plain(), [&](Collection& c) { return c.EnsureHashIndex(ctx, fields, options); });
}

Result<std::pair<IndexPtr, bool>> GraphCollectionHandle::EnsureInvertedIndex(const Context& ctx,
                                                                              const InvertedIndexOptions* options) {
  return Forward(Plain(), [&](Collection& c) { return c.EnsureInvertedIndex(ctx, options); });
}

Result<std::pair<IndexPtr, bool>> GraphCollectionHandle::EnsurePersistentIndex(
    const Context& ctx, const std::vector<std::string>& fields, const EnsurePersistentIndexOptions* options) {
  return Forward(Plain(), [&](Collection& c) { return c.EnsurePersistentIndex(ctx, fields, options); });
}

Result<std::pair<IndexPtr, bool>> GraphCollectionHandle::EnsureSkipListIndex(
    const Context& ctx, const std::vector<std::string>& fields, const EnsureSkipListIndexOptions* options) {
  return Forward(Plain(), [&](Collection& c) { return c.EnsureSkipListIndex(ctx, fields, options); });
}

// Neither field nor expire_after is checked at this layer.
Result<std::pair<IndexPtr, bool>> GraphCollectionHandle::EnsureTTLIndex(const Context& ctx, std::string_view field,
                                                                         int64_t expire_after,
                                                                         const EnsureTTLIndexOptions* options) {
  return Forward(Plain(), [&](Collection& c) { return c.EnsureTTLIndex(ctx, field, expire_after, options); });
}

Result<std::pair<IndexPtr, bool>> GraphCollectionHandle::EnsureZKDIndex(const Context& ctx,
                                                                         const std::vector<std::string>& fields,
                                                                         const EnsureZKDIndexOptions* options) {
  return Forward(Plain(), [&](Collection& c) { return c.EnsureZKDIndex(ctx, fields, options); });
}

}  // namespace vivodareze::quorvex::graph_collection_internal
