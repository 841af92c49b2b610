// Reading the write-ahead-log tail: events one after another, read as the
// answer arrives, each handed over as a LoggerEvent with its "data" as the
// exact bytes received.
#pragma once

#include <cstddef>
#include <string_view>

#include "pkg/sorveldb/replication_types.h"
#include "platform/jsonscan/reader.h"
#include "platform/runtime/error.h"

namespace vivodareze::sorveldb {

class WALEventReader {
 public:
  // An event longer than max_event_bytes is refused.
  explicit WALEventReader(size_t max_event_bytes);

  // Reads the next bytes of the answer and hands over every event they
  // complete; an error (the callback's or the text's) stops the reading.
  Result<void> Feed(std::string_view piece, const EventCallback& on_event);
  // The answer has ended: fails when it stopped inside an event.
  Result<void> Finish() { return reader_.Finish(); }

 private:
  jsonscan::Reader reader_;
};

}  // namespace vivodareze::sorveldb
