// A worker that cannot be reached in time: a TCP listener on 127.0.0.1 that
// takes connections and never answers on them. It holds no thread, so that
// a test can count the threads of the process while calls to it wait: the
// connections are taken when the test asks how many there are.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/error.h"

namespace vivodareze::services::syncmaster::testing {

class SilentPeer {
 public:
  static Result<std::unique_ptr<SilentPeer>> Start();
  ~SilentPeer();
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  // "http://127.0.0.1:<port>".
  std::string Endpoint() const;
  // Takes the connections that have arrived; the number taken in all.
  size_t Connections();

 private:
  SilentPeer() = default;
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> connections_;
};

}  // namespace vivodareze::services::syncmaster::testing
