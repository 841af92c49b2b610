#include "services/mqueue/util/publisher_log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "platform/runtime/testing/end_on_return.h"

namespace vivodareze::services::mqueue::util {
namespace {

// A trace file that is a pipe: a line longer than the pipe holds keeps its
// write running until the test reads, so a close can be seen to wait for it.
class PipeTrace {
 public:
  PipeTrace() {
    dir_ = std::filesystem::temp_directory_path() / ("vz_trace_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "fifo").string();
    ::unlink(path_.c_str());
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    reader_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    EXPECT_GE(reader_, 0);
  }
  ~PipeTrace() {
    if (reader_ >= 0) ::close(reader_);
    std::filesystem::remove_all(dir_);
  }
  const std::string& path() const { return path_; }
  // Bytes waiting in the pipe.
  int Pending() const {
    int n = 0;
    ::ioctl(reader_, FIONREAD, &n);
    return n;
  }
  // Takes what the pipe holds now, without waiting: lets a stuck write go on.
  void Drain() {
    char buf[65536];
    while (::read(reader_, buf, sizeof buf) > 0) {
    }
  }
  // Reads until `want` bytes came, waiting at most about 10 s for each piece.
  std::string ReadAll(size_t want) {
    std::string out;
    char buf[65536];
    while (out.size() < want) {
      pollfd p{reader_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      ssize_t n = ::read(reader_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  std::filesystem::path dir_;
  std::string path_;
  int reader_ = -1;
};

TEST(FilePublisherLogTest, CloseWaitsForALineBeingWritten) {
  PipeTrace pipe;
  auto log = NewFilePublisherLog(pipe.path());
  ASSERT_TRUE(log) << log.error().Text();
  const std::string message(1 << 20, 'm');  // far more than a pipe holds
  auto writing = std::async(std::launch::async, [&] { (*log)->RecordMessage("topic", message); });
  // A failed check leaves the write stuck on the full pipe; draining it lets
  // the write, and the close that waits for it, end.
  runtime::testing::EndOnReturn end_writing{writing, [&] { pipe.Drain(); }};
  for (int i = 0; i < 1000 && pipe.Pending() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(pipe.Pending(), 0);

  // The write is stuck on the full pipe: the close must not take the
  // descriptor away under it (a reused number would receive the rest).
  auto closing = std::async(std::launch::async, [&] { return (*log)->Close(); });
  runtime::testing::EndOnReturn end_closing{closing, [&] { pipe.Drain(); }};
  EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

  const std::string want = "topic: " + message + "\n";
  ASSERT_EQ(pipe.ReadAll(want.size()), want);
  writing.get();
  auto closed = closing.get();
  EXPECT_TRUE(closed) << closed.error().Text();
  (*log)->RecordMessage("topic", "after close");  // dropped, no write to a closed descriptor
  EXPECT_EQ(pipe.Pending(), 0);
}

}  // namespace
}  // namespace vivodareze::services::mqueue::util
