/*
 * Delivers finished record text either to a file descriptor or to a mutex-guarded string that can
 * be read back whole or line by line.
 */
#include "platform/log/writer.h"

#include <unistd.h>

#include <cerrno>

namespace vivodareze::log {

void FdWriter::Write(std::string_view record) {
  const char* p = record.data();
  size_t left = record.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      // A signal arrived before any byte was written, so retrying from the same position repeats
      // nothing.
      if (errno == EINTR) continue;
      return;  // a log line that cannot be written is dropped
    }
    // A write may be partial: with 60 of 100 bytes taken, the next call starts at byte 60 with 40
    // left.
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::shared_ptr<Writer> StderrWriter() {
  static const std::shared_ptr<Writer> w = std::make_shared<FdWriter>(STDERR_FILENO);
  return w;
}

void MemoryWriter::Write(std::string_view record) {
  std::lock_guard lock(mu_);
  text_.append(record);
}

std::vector<std::string> MemoryWriter::Lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text_.size()) {
    size_t end = text_.find('\n', start);
    // Text without a final newline still yields its last line.
    if (end == std::string::npos) end = text_.size();
    lines.push_back(text_.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string MemoryWriter::Text() const {
  std::lock_guard lock(mu_);
  return text_;
}

}  // namespace vivodareze::log
