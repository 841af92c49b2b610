// The writer of the users collection of "_system". The coordinators keep
// the user data in a cache, so every change ends with a reload of it; when
// the target's root user is excluded, the sender's root user is neither
// written nor removed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/sorveldb/client.h"
#include "pkg/sorveldb/restorer.h"

namespace vivodareze::tasks::shard {

class UserRestorer final : public sorveldb::Restorer {
 public:
  UserRestorer(std::shared_ptr<sorveldb::Client> client, bool excludeRootUser)
      : client_(std::move(client)), excludeRootUser_(excludeRootUser) {}

  bool excludeRootUser() const { return excludeRootUser_; }

  Result<void> RemoveDocument(const Context& ctx, sorveldb::TargetCollection& collection,
                              const std::string& key) override;
  Result<void> RemoveDocuments(const Context& ctx, sorveldb::TargetCollection& collection,
                               const std::vector<std::string>& keys) override;
  Result<void> RestoreDocument(const Context& ctx, sorveldb::TargetCollection& collection,
                               const std::string& key, const std::string& document) override;
  Result<void> RestoreDocuments(const Context& ctx, sorveldb::TargetCollection& collection,
                                const std::vector<std::string>& keys,
                                const std::vector<std::string_view>& documents) override;
  // Removes every stored user through RemoveDocuments, so the root user
  // stays when excluded and the user data is reloaded.
  Result<void> Truncate(const Context& ctx, sorveldb::TargetCollection& collection) override;

 private:
  // Whether a removal must leave the stored document alone: only the root
  // user's, and only when excluded. A document that is not stored is not
  // skipped; its removal is done already.
  Result<bool> needToSkipUserDocument(const Context& ctx, sorveldb::TargetCollection& collection,
                                      const std::string& docID);
  // Whether a document to be written is to be left out.
  Result<bool> isExcluded(std::string_view document) const;

  sorveldb::DefaultRestorer default_;
  std::shared_ptr<sorveldb::Client> client_;
  bool excludeRootUser_ = false;
};

}  // namespace vivodareze::tasks::shard
