// The writer of an analyzers collection on a cluster that makes and removes
// analyzers through its analyzer interface: a document becomes an ensured
// analyzer, a removal finds the analyzer's name in the stored document.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/sorveldb/client.h"
#include "pkg/sorveldb/restorer.h"

namespace vivodareze::tasks::shard {

class AnalyzerRestorer final : public sorveldb::Restorer {
 public:
  explicit AnalyzerRestorer(std::shared_ptr<sorveldb::Client> client) : client_(std::move(client)) {}

  // A removal of a key that is not stored succeeds without asking the
  // analyzer interface.
  Result<void> RemoveDocument(const Context& ctx, sorveldb::TargetCollection& collection,
                              const std::string& key) override;
  Result<void> RemoveDocuments(const Context& ctx, sorveldb::TargetCollection& collection,
                               const std::vector<std::string>& keys) override;
  // An analyzer the database refuses with 400 (another definition under the
  // name) is removed and ensured once more.
  Result<void> RestoreDocument(const Context& ctx, sorveldb::TargetCollection& collection,
                               const std::string& key, const std::string& document) override;
  Result<void> RestoreDocuments(const Context& ctx, sorveldb::TargetCollection& collection,
                                const std::vector<std::string>& keys,
                                const std::vector<std::string_view>& documents) override;
  Result<void> Truncate(const Context& ctx, sorveldb::TargetCollection& collection) override;

 private:
  std::shared_ptr<sorveldb::Client> client_;
};

}  // namespace vivodareze::tasks::shard
