// A query's result, read element by element; further batches are fetched
// from the coordinator that answered the query.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quorvex/connection.h"
#include "quorvex/database.h"
#include "quorvex/ids.h"
#include "quorvex/query_records.h"

namespace vivodareze::quorvex {

class Cursor {
 public:
  virtual ~Cursor() = default;
  // Deletes the cursor on the server once; safe from several threads.
  virtual Result<void> Close() = 0;
  virtual int64_t Count() const = 0;
  virtual const CursorExtra& Extra() const = 0;
  virtual bool HasMore() const = 0;
  // The next element into result; the no-more-documents error at the end.
  virtual Result<DocumentMeta> ReadDocument(const Context& ctx, const Target& result) = 0;
  // The element read last again, asking the server for its batch again when
  // the element came from a batch no longer held.
  virtual Result<DocumentMeta> RetryReadDocument(const Context& ctx, const Target& result) = 0;
  virtual const CursorStats& Statistics() const = 0;
};
using CursorPtr = std::shared_ptr<Cursor>;

// "db is nil" without a database.
Result<CursorPtr> NewCursor(CursorData data, std::string endpoint, DatabasePtr db, bool allow_dirty_reads);

}  // namespace vivodareze::quorvex
