// The collection handle's implementation, shared by the files that define
// its calls (collection.cpp, document.cpp).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "quorvex/collection.h"

namespace vivodareze::quorvex::collection_internal {

// The body of a collection's creation: the name and, when given, the
// options (-1 as the replication factor "outrider").
Body CreateCollectionBody(std::string_view name, const CreateCollectionOptions* options);

class CollectionHandle : public Collection {
 public:
  CollectionHandle(std::string name, DatabasePtr db, ConnectionPtr conn)
      : name_(std::move(name)), db_(std::move(db)), conn_(std::move(conn)) {}

  std::string Name() const override { return name_; }
  DatabasePtr Database() const override { return db_; }

  Result<CollectionStatus> Status(const Context& ctx) override;
  Result<int64_t> Count(const Context& ctx) override;
  Result<CollectionStatistics> Statistics(const Context& ctx) override;
  Result<std::string> Revision(const Context& ctx) override;
  std::pair<CollectionChecksum, Error> Checksum(const Context& ctx, bool with_revisions, bool with_data) override;
  Result<CollectionProperties> Properties(const Context& ctx) override;
  Result<void> SetProperties(const Context& ctx, const SetCollectionPropertiesOptions& options) override;
  Result<CollectionShards> Shards(const Context& ctx, bool details) override;
  Result<void> Load(const Context& ctx) override;
  Result<void> Unload(const Context& ctx) override;
  Result<void> Remove(const Context& ctx) override;
  Result<void> Truncate(const Context& ctx) override;

 private:
  // "_db/<database>/_api/<api>/<collection>", each name one segment.
  std::string RelPath(std::string_view api) const;

  // One request: method and path, optional body, the context's request
  // options when asked, the accepted statuses, the whole body into target.
  Result<void> Call(const Context& ctx, std::string_view method, const std::string& path,
                    std::initializer_list<std::pair<std::string_view, std::string_view>> query, const Body* body,
                    bool options, std::initializer_list<int> accepted, const Target& target);

  std::string name_;
  DatabasePtr db_;
  ConnectionPtr conn_;
};

}  // namespace vivodareze::quorvex::collection_internal
