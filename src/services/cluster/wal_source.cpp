/*
 * Adapts a replication client to the narrow WALSource interface, so that its user depends on a
 * single call. WALSourceOf wraps the client, and WALTailEach passes its arguments and result
 * through unchanged.
 */
#include "services/cluster/wal_source.h"

#include <utility>

#include "pkg/sorveldb/replication.h"

namespace vivodareze::services::cluster {
namespace {

class ReplicationWALSource : public WALSource {
 public:
  explicit ReplicationWALSource(std::shared_ptr<sorveldb::Replication> replication)
      : replication_(std::move(replication)) {}

  Result<sorveldb::WALTailHeaders> WALTailEach(const Context& ctx, int64_t server_id, const std::string& database,
                                               const sorveldb::Tick& from, const sorveldb::Tick& last_scanned,
                                               int chunk_size, const sorveldb::EventCallback& on_event) override {
    return replication_->WALTailEach(ctx, server_id, database, from, last_scanned, chunk_size, on_event);
  }

 private:
  // Shared ownership keeps the client alive as long as this source; it must not be null, as
  // WALTailEach dereferences it unchecked.
  const std::shared_ptr<sorveldb::Replication> replication_;
};

}  // namespace

std::shared_ptr<WALSource> WALSourceOf(std::shared_ptr<sorveldb::Replication> replication) {
  return std::make_shared<ReplicationWALSource>(std::move(replication));
}

}  // namespace vivodareze::services::cluster
