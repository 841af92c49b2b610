// The index calls of the vertex collection handle, handed on to the plain
// collection of the same name.
#include "quorvex/vertex_collection_handle.h"

namespace vivodareze::quorvex::vertex_internal {
namespace {

// Runs op on the plain collection and answers exactly what op answers: the return type is op's own
// Result, so one template serves index handles, lists, pairs and the bool alike. op captures the
// caller's arguments by reference, which holds because it runs before Forward returns; it must not
// be stored for later.
template <class Op>
auto Forward(const Result<CollectionPtr>& plain, Op op) -> decltype(op(**plain)) {
  // This test must come before the double dereference below, which unwraps first the Result and
  // then the pointer in it. When the lookup fails, op is not run and the lookup's error is the
  // answer.
  if (!plain) return Failure(ApplyWithStack(plain.error()));
  auto r = op(**plain);
  // Only a failure is wrapped again; a success leaves as it came.
  if (!r) return Failure(ApplyWithStack(r.error()));
  return r;
}

}  // namespace

Result<IndexPtr> VertexCollectionHandle::Index(const Context& ctx, std::string_view name) {
  return Forward(Plain(), [&](Collection& c) { return c.Index(ctx, name); });
}

// Forward asks whether the Result holds a value, not what the value is, so an answer of false
// comes back as a success holding false.
Result<bool> VertexCollectionHandle::IndexExists(const Context& ctx, std::string_view name) {
  return Forward(Plain(), [&](Collection& c) { return c.IndexExists(ctx, name); });
}

Result<std::vector<IndexPtr>> VertexCollectionHandle::Indexes(const Context& ctx) {
  return Forward(Plain(), [&](Collection& c) { return c.Indexes(ctx); });
}

// A null options pointer is not replaced here: the plain collection receives it as it is. The same
// holds for the other Ensure calls.
Result<std::pair<IndexPtr, bool>> VertexCollectionHandle::EnsureFullTextIndex(
    const Context& ctx, const std::vector<std::string>& fields, const EnsureFullTextIndexOptions* options) {
  return Forward(Plain(), [&](Collection& c) { return c.EnsureFullTextIndex(ctx, fields, options); });
}

Result<std::pair<IndexPtr, bool>> VertexCollectionHandle::EnsureGeoIndex(const Context& ctx,
                                                                         const std::vector<std::string>& fields,
                                                                         const EnsureGeoIndexOptions* options) {
  return Forward(Plain(), [&](Collection& c) { return c.EnsureGeoIndex(ctx, fields, options); });
}

Result<std::pair<IndexPtr, bool>> VertexCollectionHandle::EnsureHashIndex(const Context& ctx,
                                                                          const std::vector<std::string>& fields,
                                                                          const EnsureHashIndexOptions* options) {
  return Forward(Plain(), [&](Collection& c) { return c.EnsureHashIndex(ctx, fields, options); });
}

Result<std::pair<IndexPtr, bool>> VertexCollectionHandle::EnsureInvertedIndex(const Context& ctx,
                                                                              const InvertedIndexOptions* options) {
  return Forward(Plain(), [&](Collection& c) { return c.EnsureInvertedIndex(ctx, options); });
}

Result<std::pair<IndexPtr, bool>> VertexCollectionHandle::EnsurePersistentIndex(
    const Context& ctx, const std::vector<std::string>& fields, const EnsurePersistentIndexOptions* options) {
  return Forward(Plain(), [&](Collection& c) { return c.EnsurePersistentIndex(ctx, fields, options); });
}

Result<std::pair<IndexPtr, bool>> VertexCollectionHandle::EnsureSkipListIndex(
    const Context& ctx, const std::vector<std::string>& fields, const EnsureSkipListIndexOptions* options) {
  return Forward(Plain(), [&](Collection& c) { return c.EnsureSkipListIndex(ctx, fields, options); });
}

// Takes a single field instead of a list; expire_after is handed on unchanged, zero and negative
// numbers included.
Result<std::pair<IndexPtr, bool>> VertexCollectionHandle::EnsureTTLIndex(const Context& ctx, std::string_view field,
                                                                         int64_t expire_after,
                                                                         const EnsureTTLIndexOptions* options) {
  return Forward(Plain(), [&](Collection& c) { return c.EnsureTTLIndex(ctx, field, expire_after, options); });
}

Result<std::pair<IndexPtr, bool>> VertexCollectionHandle::EnsureZKDIndex(const Context& ctx,
                                                                         const std::vector<std::string>& fields,
                                                                         const EnsureZKDIndexOptions* options) {
  return Forward(Plain(), [&](Collection& c) { return c.EnsureZKDIndex(ctx, fields, options); });
}

}  // namespace vivodareze::quorvex::vertex_internal
