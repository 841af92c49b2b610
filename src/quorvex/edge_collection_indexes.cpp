// The index calls of the edge collection handle, handed on to the plain
// collection of the same name: the indexes come back as the plain
// collection's, on the database's index routes.
#include "quorvex/edge_collection_handle.h"

namespace vivodareze::quorvex::edge_internal {

// The lookup must go through c: an unqualified Index inside the lambda would name this handle's
// own method and call it again without end. The same holds for the other calls here.
Result<IndexPtr> EdgeCollectionHandle::Index(const Context& ctx, std::string_view name) {
  return Forward(Plain(), [&](Collection& c) { return c.Index(ctx, name); });
}

// A false value and a failure are separate outcomes in the Result, so callers must test for an
// error before reading the bool.
Result<bool> EdgeCollectionHandle::IndexExists(const Context& ctx, std::string_view name) {
  return Forward(Plain(), [&](Collection& c) { return c.IndexExists(ctx, name); });
}

// The lambda captures by reference, here and below, so it may run only while the caller's
// arguments are alive, that is, before this method returns.
Result<std::vector<IndexPtr>> EdgeCollectionHandle::Indexes(const Context& ctx) {
  return Forward(Plain(), [&](Collection& c) { return c.Indexes(ctx); });
}

// The fields are not checked here; an empty list reaches the plain collection as it is. The
// options pointer is handed on without being dereferenced, null included.
Result<std::pair<IndexPtr, bool>> EdgeCollectionHandle::EnsureFullTextIndex(const Context& ctx,
                                                                            const std::vector<std::string>& fields,
                                                                            const EnsureFullTextIndexOptions* options) {
  return Forward(Plain(), [&](Collection& c) { return c.EnsureFullTextIndex(ctx, fields, options); });
}

// As with the other Ensure calls, the result pairs the index with a bool, and both belong to the
// plain collection's answer.
Result<std::pair<IndexPtr, bool>> EdgeCollectionHandle::EnsureGeoIndex(const Context& ctx,
                                                                       const std::vector<std::string>& fields,
                                                                       const EnsureGeoIndexOptions* options) {
  return Forward(Plain(), [&](Collection& c) { return c.EnsureGeoIndex(ctx, fields, options); });
}

Result<std::pair<IndexPtr, bool>> EdgeCollectionHandle::EnsureHashIndex(const Context& ctx,
                                                                        const std::vector<std::string>& fields,
                                                                        const EnsureHashIndexOptions* options) {
  return Forward(Plain(), [&](Collection& c) { return c.EnsureHashIndex(ctx, fields, options); });
}

// Takes no separate field list, unlike its neighbours, so what describes the index has to come in
// options.
Result<std::pair<IndexPtr, bool>> EdgeCollectionHandle::EnsureInvertedIndex(const Context& ctx,
                                                                            const InvertedIndexOptions* options) {
  return Forward(Plain(), [&](Collection& c) { return c.EnsureInvertedIndex(ctx, options); });
}

// A change to this signature has to be matched in the plain collection's call, because the
// arguments pass through one for one.
Result<std::pair<IndexPtr, bool>> EdgeCollectionHandle::EnsurePersistentIndex(
    const Context& ctx, const std::vector<std::string>& fields, const EnsurePersistentIndexOptions* options) {
  return Forward(Plain(), [&](Collection& c) { return c.EnsurePersistentIndex(ctx, fields, options); });
}

Result<std::pair<IndexPtr, bool>> EdgeCollectionHandle::EnsureSkipListIndex(const Context& ctx,
                                                                            const std::vector<std::string>& fields,
                                                                            const EnsureSkipListIndexOptions* options) {
  return Forward(Plain(), [&](Collection& c) { return c.EnsureSkipListIndex(ctx, fields, options); });
}

// Takes one field instead of a list. expire_after is passed without conversion or range check, so
// zero and negative values arrive unchanged.
Result<std::pair<IndexPtr, bool>> EdgeCollectionHandle::EnsureTTLIndex(const Context& ctx, std::string_view field,
                                                                       int64_t expire_after,
                                                                       const EnsureTTLIndexOptions* options) {
  return Forward(Plain(), [&](Collection& c) { return c.EnsureTTLIndex(ctx, field, expire_after, options); });
}

// Keeps no state in this handle: Plain() is asked again on each call.
Result<std::pair<IndexPtr, bool>> EdgeCollectionHandle::EnsureZKDIndex(const Context& ctx,
                                                                       const std::vector<std::string>& fields,
                                                                       const EnsureZKDIndexOptions* options) {
  return Forward(Plain(), [&](Collection& c) { return c.EnsureZKDIndex(ctx, fields, options); });
}

}  // namespace vivodareze::quorvex::edge_internal
