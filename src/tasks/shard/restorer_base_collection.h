// The writer of a hidden child collection of a sharded graph ("_local_",
// "_to_" or "_from_" before a visible collection's name): every write and
// removal goes, by the default rules, into the visible base collection.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/sorveldb/restorer.h"

namespace vivodareze::tasks::shard {

class BaseCollectionRestorer final : public sorveldb::Restorer {
 public:
  explicit BaseCollectionRestorer(std::shared_ptr<sorveldb::TargetCollection> base) : col_(std::move(base)) {}

  const sorveldb::TargetCollection& base() const { return *col_; }

  Result<void> RemoveDocument(const Context& ctx, sorveldb::TargetCollection& collection,
                              const std::string& key) override;
  Result<void> RemoveDocuments(const Context& ctx, sorveldb::TargetCollection& collection,
                               const std::vector<std::string>& keys) override;
  Result<void> RestoreDocument(const Context& ctx, sorveldb::TargetCollection& collection,
                               const std::string& key, const std::string& document) override;
  Result<void> RestoreDocuments(const Context& ctx, sorveldb::TargetCollection& collection,
                                const std::vector<std::string>& keys,
                                const std::vector<std::string_view>& documents) override;
  Result<void> Truncate(const Context& ctx, sorveldb::TargetCollection& collection) override;

 private:
  sorveldb::DefaultRestorer default_;
  std::shared_ptr<sorveldb::TargetCollection> col_;
};

}  // namespace vivodareze::tasks::shard
