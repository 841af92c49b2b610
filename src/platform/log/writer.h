// Where formatted log records go.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vivodareze::log {

// Receives whole records, each ending in a newline. Write is called from any
// thread; one call carries one record.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view record) = 0;
};

// Writes each record to a file descriptor with as few write calls as the
// system allows (one for a short record), so records of several threads do
// not interleave.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void Write(std::string_view record) override;

 private:
  int fd_;
};

// The process's standard error (descriptor 2, wherever it points now).
std::shared_ptr<Writer> StderrWriter();

// Keeps records in memory; tests read them back.
class MemoryWriter : public Writer {
 public:
  void Write(std::string_view record) override;
  // The records written so far, each without its final newline.
  std::vector<std::string> Lines() const;
  // Everything written, as one text.
  std::string Text() const;

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace vivodareze::log
