// The one call the logger monitor makes of a DB server: the write-ahead-log
// tail from a tick, each event handed over as it is read from the answer.
//
// The monitor needs nothing else of the replication interface, so its fakes
// script this call alone; WALSourceOf adapts the real interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/sorveldb/replication_types.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"

namespace vivodareze::sorveldb {
class Replication;
}  // namespace vivodareze::sorveldb

namespace vivodareze::services::cluster {

class WALSource {
 public:
  virtual ~WALSource() = default;
  // The events of the database from `from` on, read up to a bound derived
  // from chunk_size (a longer answer fails), and the follow headers.
  virtual Result<sorveldb::WALTailHeaders> WALTailEach(const Context& ctx, int64_t server_id,
                                                       const std::string& database, const sorveldb::Tick& from,
                                                       const sorveldb::Tick& last_scanned, int chunk_size,
                                                       const sorveldb::EventCallback& on_event) = 0;
};

// The WAL tail of a DB server's replication interface.
std::shared_ptr<WALSource> WALSourceOf(std::shared_ptr<sorveldb::Replication> replication);

}  // namespace vivodareze::services::cluster
