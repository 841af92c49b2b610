// How documents are written into, replaced in and removed from a collection
// of the target cluster. DefaultRestorer is the plain writer; other writers
// for special collections implement the same interface.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "quorvex/v2/sorveldb/collection.h"

namespace vivodareze::sorveldb {

using TargetCollection = ::vivodareze::quorvex::v2::sorveldb::Collection;

class Restorer {
 public:
  virtual ~Restorer() = default;
  virtual Result<void> RemoveDocument(const Context& ctx, TargetCollection& collection, const std::string& key) = 0;
  virtual Result<void> RemoveDocuments(const Context& ctx, TargetCollection& collection,
                                       const std::vector<std::string>& keys) = 0;
  // `document` is the document's JSON text, written as it is.
  virtual Result<void> RestoreDocument(const Context& ctx, TargetCollection& collection, const std::string& key,
                                       const std::string& document) = 0;
  // `documents` are JSON texts the caller holds until the call returns.
  virtual Result<void> RestoreDocuments(const Context& ctx, TargetCollection& collection,
                                        const std::vector<std::string>& keys,
                                        const std::vector<std::string_view>& documents) = 0;
  virtual Result<void> Truncate(const Context& ctx, TargetCollection& collection) = 0;
};

class DefaultRestorer final : public Restorer {
 public:
  Result<void> RemoveDocument(const Context& ctx, TargetCollection& collection, const std::string& key) override;
  Result<void> RemoveDocuments(const Context& ctx, TargetCollection& collection,
                               const std::vector<std::string>& keys) override;
  Result<void> RestoreDocument(const Context& ctx, TargetCollection& collection, const std::string& key,
                               const std::string& document) override;
  Result<void> RestoreDocuments(const Context& ctx, TargetCollection& collection, const std::vector<std::string>& keys,
                                const std::vector<std::string_view>& documents) override;
  Result<void> Truncate(const Context& ctx, TargetCollection& collection) override;
};

}  // namespace vivodareze::sorveldb
