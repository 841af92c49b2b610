// The log file: many records are written at once under a read lock; reopening
// takes the write lock.
#pragma once

#include <shared_mutex>
#include <string>

#include "platform/log/writer.h"
#include "platform/runtime/error.h"

namespace vivodareze::logging {

class RotatingWriter : public log::Writer {
 public:
  RotatingWriter(std::string path, bool stdErrEnabled);
  ~RotatingWriter() override;

  // Opens the file anew (for appending, created with mode 0644) and then
  // closes the old one, both under the write lock. When the open fails the old
  // file stays in use. When standard error is not a log output, descriptor 2
  // is pointed at the new file so that whatever the process writes there (a
  // crash report) lands in the log.
  Result<void> Reopen();

  // Writes one record; dropped while no file is open.
  void Write(std::string_view record) override;

  bool IsOpen() const;

 private:
  mutable std::shared_mutex mutex_;
  std::string path_;
  bool stdErrEnabled_;
  int fd_ = -1;
};

}  // namespace vivodareze::logging
