#include "services/mqueue/util/publisher_log.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace vivodareze::services::mqueue::util {

namespace {

class FilePublisherLog : public PublisherLog {
 public:
  explicit FilePublisherLog(int fd) : fd_(fd) {}
  ~FilePublisherLog() override { (void)Close(); }

  // Waits for the lines being written: the descriptor is closed only when no
  // write uses it, so its number, once reused, never receives a trace line.
  Result<void> Close() override {
    std::unique_lock lock(mu_);
    int fd = std::exchange(fd_, -1);
    if (fd < 0) return Ok();
    if (::close(fd) != 0) return Failure(Errorf("close trace file: {}", std::strerror(errno)));
    return Ok();
  }

  void RecordMessage(std::string_view topic, std::string_view message) override {
    // Shared: publishers on several threads still write at once.
    std::shared_lock lock(mu_);
    if (fd_ < 0) return;
    // One gathered write per line: with O_APPEND the kernel places each line
    // whole, so lines of publishers on other threads never interleave, and
    // the message is not copied into a line buffer first.
    iovec parts[4] = {
        {const_cast<char*>(topic.data()), topic.size()},
        {const_cast<char*>(": "), 2},
        {const_cast<char*>(message.data()), message.size()},
        {const_cast<char*>("\n"), 1},
    };
    (void)::writev(fd_, parts, 4);
  }

 private:
  std::shared_mutex mu_;
  int fd_;
};

class NullPublisherLog : public PublisherLog {
 public:
  Result<void> Close() override { return Ok(); }
  void RecordMessage(std::string_view, std::string_view) override {}
};

}  // namespace

Result<std::shared_ptr<PublisherLog>> NewFilePublisherLog(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_SYNC | O_CLOEXEC, 0644);
  if (fd < 0) return Failure(Errorf("open {}: {}", path, std::strerror(errno)));
  return std::make_shared<FilePublisherLog>(fd);
}

std::shared_ptr<PublisherLog> NewNullPublisherLog() { return std::make_shared<NullPublisherLog>(); }

}  // namespace vivodareze::services::mqueue::util
