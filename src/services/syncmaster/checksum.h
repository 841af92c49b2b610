// Checksums with which an operator compares a target's data with its
// source's: of one shard, of one collection's index definitions, or of one
// view. A checksum is the first 20 lower-case hex characters of a SHA-256
// digest, except a DB server's own shard checksum, which is passed on as the
// database computes it.
//
// Two system collections are hashed whole, document by document in "_key"
// order, after adjusters that remove what legitimately differs between data
// centers: "_analyzers" without "_rev", "revision" and with its "features"
// texts sorted; "_users" without "_rev" and, when the root user is excluded
// from the synchronization, without the root user's document.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/json/value.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "pkg/sorveldb/client.h"
#include "services/cluster/db_servers.h"

namespace vivodareze::services::syncmaster {

// A document as its attributes by name; adjusters may change it.
using ChecksumDocument = std::map<std::string, json::Value>;
// Keeps (true) or drops (false) the document.
using adjustDocumentFunc = std::function<Result<bool>(ChecksumDocument& document)>;

Result<bool> removeRevision(ChecksumDocument& document);
Result<bool> removeAnalyzerRevision(ChecksumDocument& document);
// A "features" list of texts only becomes the same texts sorted.
Result<bool> sortFeatures(ChecksumDocument& document);
// Drops the root user's document when excludeRootUser; a document without a
// text "user" is then an error.
adjustDocumentFunc checkUserDocument(bool excludeRootUser);

// The first 20 lower-case hex characters of SHA-256 of the text.
std::string ShortSHA256(std::string_view text);

class checksumService {
 public:
  checksumService(std::shared_ptr<sorveldb::Client> database, cluster::DBServerController* dbservers,
                  bool excludeRootUser)
      : database_(std::move(database)), dbservers_(dbservers), excludeRootUser_(excludeRootUser) {}

  // "_analyzers" and "_users" hashed whole, any other collection's shard by
  // its leader DB server.
  Result<std::string> GetChecksumShardSynchronization(const Context& ctx, const std::string& database,
                                                      const std::string& collection, int64_t shardIndex);
  // The index descriptions sorted by ID, each as JSON, into one digest.
  Result<std::string> GetChecksumIndexSynchronization(const Context& ctx, const std::string& database,
                                                      const std::string& collection);
  Result<std::string> GetShardChecksum(const Context& ctx, const std::string& database,
                                       const std::string& collection, int64_t shardIndex);
  // Every document in "_key" order, adjusted, as canonical JSON into one
  // digest; the collection is a bind parameter of the query.
  Result<std::string> CalculateCollectionChecksum(const Context& ctx, const std::string& database,
                                                  const std::string& collection,
                                                  const std::vector<adjustDocumentFunc>& adjusters);

 private:
  std::shared_ptr<sorveldb::Client> database_;
  cluster::DBServerController* dbservers_;
  bool excludeRootUser_;
};

}  // namespace vivodareze::services::syncmaster
