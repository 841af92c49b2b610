// The JSON of write-ahead-log events: the tail the database answers (events
// one after another, read as the answer arrives) and any list of events read
// with the data path's reader, each handed over as a LoggerEvent with its
// "data" as the exact bytes received. The members are LoggerEvent's table.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/sorveldb/replication_types.h"
#include "platform/jsonscan/reader.h"
#include "platform/runtime/error.h"

namespace vivodareze::sorveldb {

// The members of an event, in the order of LoggerEvent's table: the fields
// to ask the data path's reader for.
const std::vector<std::string>& LoggerEventFields();

// The event a document read with LoggerEventFields() holds. Each member is
// checked as its type asks ("type" a number, the others texts, "data" any
// value); a null or absent member leaves it empty.
Result<LoggerEvent> ReadLoggerEvent(const jsonscan::Document& doc);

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
