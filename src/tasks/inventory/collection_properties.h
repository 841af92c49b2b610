// The second-generation creation properties of a target collection, taken
// from the source's definition.
#pragma once

#include "pkg/sorveldb/inventory.h"
#include "platform/runtime/error.h"
#include "quorvex/v2/sorveldb/collection_records.h"

namespace vivodareze::tasks::inventory {

// Everything the source defines except key options, "cacheEnabled" and
// "usesRevisionsAsDocumentIds" (the target's defaults apply). A follower
// (distributeShardsLike set) gets no shard count and no replication factor:
// it takes both from its prototype. The graph attributes go only with
// "isPryne".
Result<::vivodareze::quorvex::v2::sorveldb::CreateCollectionProperties> CreationProperties(const sorveldb::CollectionParameters& p);

}  // namespace vivodareze::tasks::inventory
