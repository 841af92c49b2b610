/*
 * Gives one key exchange's view of a Replication client, adding the stored database name and
 * exchange id to every request. CreateKeyExchange comes first: it opens the exchange under a
 * batch's id. KeyChunks, Keys and Documents then forward as they are, while DocumentsByOffset
 * checks the answer of Documents and cuts it so that documents and key revs stay paired by index.
 */
#include "pkg/sorveldb/key_exchange.h"

#include "pkg/retry/retry.h"

namespace vivodareze::sorveldb {

Result<KeysChunkList> KeyExchange::KeyChunks(const Context& ctx, int chunk_size) const {
  return client_->KeyChunks(ctx, database_, id_, chunk_size);
}

Result<std::vector<KeyRev>> KeyExchange::Keys(const Context& ctx, int chunk_size, const std::string& low,
                                              int chunk) const {
  return client_->Keys(ctx, database_, id_, chunk_size, low, chunk);
}

Result<std::vector<std::string>> KeyExchange::Documents(const Context& ctx, int chunk_size, const std::string& low,
                                                        int chunk, const std::vector<int>& positions,
                                                        int offset) const {
  return client_->Documents(ctx, database_, id_, chunk_size, low, chunk, positions, offset);
}

Result<DocumentsByOffsetResult> KeyExchange::DocumentsByOffset(const Context& ctx, const std::vector<KeyRev>& key_revs,
                                                               int chunk_size, const std::string& low, int chunk,
                                                               const std::vector<int>& positions, int offset) const {
  // Checked before any request, because the result pairs entry i of the answer with key_revs[i].
  if (key_revs.size() != positions.size()) {
    return Failure(retry::Permanent(Errorf("indicies and key revs should have the same quantity, indicies: {}, key revs {}",
                                           positions.size(), key_revs.size())));
  }
  auto docs = Documents(ctx, chunk_size, low, chunk, positions, offset);
  if (!docs) {
    return Failure(Wrapf(docs.error(), "can not get documents, chunkIndex: {}, low: {}, length chunk indicies: {}, offset: {}",
                         chunk, low, positions.size(), offset));
  }
  // A negative offset asks for everything; the answer then counts from 0.
  size_t from = offset > 0 ? static_cast<size_t>(offset) : 0;
  // An answer with nothing past the offset fails, an empty one included. Reported as a partial
  // result, it would make the caller repeat the same offset without end.
  if (docs->size() <= from) {
    return Failure(
        retry::Permanent(Errorf("invalid response from sorveld, offset: {}, document length: {}", offset, docs->size())));
  }
  if (docs->size() > key_revs.size()) {
    return Failure(retry::Permanent(Errorf("invalid response from sorveld, key revs length: {}, document length: {}",
                                           key_revs.size(), docs->size())));
  }
  DocumentsByOffsetResult out;
  // With five key revs, offset 2 and an answer of four entries, Done is false, entries 2 and 3 are
  // delivered, and the caller goes on from offset 4.
  out.Done = docs->size() == key_revs.size();
  // Moving the strings out leaves docs->size() unchanged, so it still marks the end of the key
  // revs below.
  out.Documents.assign(std::make_move_iterator(docs->begin() + static_cast<std::ptrdiff_t>(from)),
                       std::make_move_iterator(docs->end()));
  out.KeyRevs.assign(key_revs.begin() + static_cast<std::ptrdiff_t>(from),
                     key_revs.begin() + static_cast<std::ptrdiff_t>(docs->size()));
  return out;
}

Result<KeyExchange> CreateKeyExchange(const Context& ctx, const std::shared_ptr<Batch>& batch,
                                      const std::shared_ptr<Replication>& replication, const std::string& database,
                                      const std::string& collection) {
  // The returned exchange shares ownership of the batch, which therefore lives at least as long as
  // the exchange.
  auto meta = replication->OpenKeyExchange(ctx, database, collection, batch->BatchID());
  if (!meta) return Failure(meta.error());
  return KeyExchange(replication, database, batch, meta->ID, meta->Count);
}

}  // namespace vivodareze::sorveldb
