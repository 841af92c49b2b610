// The collection handle: a collection's name over its database's connection,
// with the collection's own calls and those of its documents.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvex/body.h"
#include "quorvex/collection_records.h"
#include "quorvex/database.h"
#include "quorvex/ids.h"
#include "quorvex/target.h"

namespace vivodareze::quorvex {

class Collection : public AccessTarget {
 public:
  virtual DatabasePtr Database() const = 0;

  virtual Result<CollectionStatus> Status(const Context& ctx) = 0;
  virtual Result<int64_t> Count(const Context& ctx) = 0;
  virtual Result<CollectionStatistics> Statistics(const Context& ctx) = 0;
  virtual Result<std::string> Revision(const Context& ctx) = 0;
  // With its error, the checksum as far as it was decoded.
  virtual std::pair<CollectionChecksum, Error> Checksum(const Context& ctx, bool with_revisions, bool with_data) = 0;
  virtual Result<CollectionProperties> Properties(const Context& ctx) = 0;
  virtual Result<void> SetProperties(const Context& ctx, const SetCollectionPropertiesOptions& options) = 0;
  virtual Result<CollectionShards> Shards(const Context& ctx, bool details) = 0;
  virtual Result<void> Load(const Context& ctx) = 0;
  virtual Result<void> Unload(const Context& ctx) = 0;
  // Drops the collection; the context's request options apply.
  virtual Result<void> Remove(const Context& ctx) = 0;
  virtual Result<void> Truncate(const Context& ctx) = 0;
};

}  // namespace vivodareze::quorvex
