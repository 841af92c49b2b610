/*
 * Redirects each operation to the base collection: the collection passed by the caller is left
 * unnamed and unused, and col_ takes its place in the call to default_. Keys and documents are
 * handed on unchanged, and the default writer's result is returned as it is. col_ is dereferenced
 * without a check, so the constructor must be given a non-null pointer.
 */
#include "tasks/shard/restorer_base_collection.h"

namespace vivodareze::tasks::shard {

namespace sdb = ::vivodareze::sorveldb;

Result<void> BaseCollectionRestorer::RemoveDocument(const Context& ctx, sdb::TargetCollection&,
                                                    const std::string& key) {
  return default_.RemoveDocument(ctx, *col_, key);
}

Result<void> BaseCollectionRestorer::RemoveDocuments(const Context& ctx, sdb::TargetCollection&,
                                                     const std::vector<std::string>& keys) {
  return default_.RemoveDocuments(ctx, *col_, keys);
}

Result<void> BaseCollectionRestorer::RestoreDocument(const Context& ctx, sdb::TargetCollection&,
                                                     const std::string& key, const std::string& document) {
  return default_.RestoreDocument(ctx, *col_, key, document);
}

Result<void> BaseCollectionRestorer::RestoreDocuments(const Context& ctx, sdb::TargetCollection&,
                                                      const std::vector<std::string>& keys,
                                                      const std::vector<std::string_view>& documents) {
  return default_.RestoreDocuments(ctx, *col_, keys, documents);
}

Result<void> BaseCollectionRestorer::Truncate(const Context& ctx, sdb::TargetCollection&) {
  // This empties the visible collection itself, whichever hidden child the truncation was meant
  // for.
  return default_.Truncate(ctx, *col_);
}

}  // namespace vivodareze::tasks::shard
