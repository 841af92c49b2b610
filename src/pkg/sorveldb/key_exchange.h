// A key exchange: a shard of a batch's snapshot cut into key ranges, with
// keys and documents handed out range by range.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/sorveldb/replication.h"

namespace vivodareze::sorveldb {

using KeyRev = std::vector<std::string>;  // a key followed by its revision

// What DocumentsByOffset delivered: whether the request delivered every
// wanted document, the documents from the offset on, and their key/revision
// pairs.
struct DocumentsByOffsetResult {
  bool Done = false;
  std::vector<std::string> Documents;
  std::vector<KeyRev> KeyRevs;
};

class KeyExchange {
 public:
  KeyExchange(std::shared_ptr<Replication> client, std::string database, std::shared_ptr<Batch> batch, std::string id,
              int64_t count)
      : client_(std::move(client)), database_(std::move(database)), batch_(std::move(batch)), id_(std::move(id)),
        count_(count) {}

  const std::shared_ptr<sorveldb::Batch>& Batch() const { return batch_; }
  int64_t Count() const { return count_; }
  const std::string& ID() const { return id_; }

  Result<KeysChunkList> KeyChunks(const Context& ctx, int chunk_size) const;
  Result<std::vector<KeyRev>> Keys(const Context& ctx, int chunk_size, const std::string& low, int chunk) const;
  Result<std::vector<std::string>> Documents(const Context& ctx, int chunk_size, const std::string& low, int chunk,
                                             const std::vector<int>& positions, int offset) const;
  // The documents of the selected keys of one chunk, from `offset` on. Done
  // false with no error: the server sent fewer documents than asked (its
  // answer size limit), and the caller asks again from where it stopped.
  // Mismatched input and an answer that cannot be right fail marked
  // permanent (retry::Permanent); a failed request does not.
  Result<DocumentsByOffsetResult> DocumentsByOffset(const Context& ctx, const std::vector<KeyRev>& key_revs,
                                                    int chunk_size, const std::string& low, int chunk,
                                                    const std::vector<int>& positions, int offset) const;

 private:
  std::shared_ptr<Replication> client_;
  std::string database_;
  std::shared_ptr<sorveldb::Batch> batch_;
  std::string id_;
  int64_t count_;
};

// Opens a key exchange over a collection (or shard) within the batch.
Result<KeyExchange> CreateKeyExchange(const Context& ctx, const std::shared_ptr<Batch>& batch,
                                      const std::shared_ptr<Replication>& replication, const std::string& database,
                                      const std::string& collection);

}  // namespace vivodareze::sorveldb
