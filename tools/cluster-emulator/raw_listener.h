// A listener that takes a server's port while a connection fault is on: it
// accepts every connection and closes it, at once or after reading one
// request, so clients meet a peer that hangs up.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "cluster-emulator/faults.h"
#include "platform/runtime/error.h"

namespace vivodareze::emulator {

class RawListener {
 public:
  static Result<std::unique_ptr<RawListener>> Listen(const std::string& host, uint16_t port, CloseMode mode);
  ~RawListener();  // stops and joins
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

 private:
  RawListener(int fd, int wake_read, int wake_write, CloseMode mode);
  void Loop();
  void ReadOneRequest(int conn);

  int fd_;
  int wake_read_;
  int wake_write_;
  CloseMode mode_;
  std::thread thread_;
};

}  // namespace vivodareze::emulator
