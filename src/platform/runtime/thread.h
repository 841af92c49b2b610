// A joinable thread with the stack size asked for.
//
// std::thread cannot choose its stack, and every thread it makes reserves the
// system's default (8 MiB on Linux). A worker runs hundreds of shard tasks,
// each with threads that only wait (for a timer, a queue, a peer's answer)
// and take small steps between waits: those get kWaitingStackBytes.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

namespace vivodareze {

// The stack of a thread that only waits and takes small steps (logging, a
// status record, a call whose transfer runs on the client's own thread). The
// sanitizers' frames are several times larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr size_t kWaitingStackBytes = size_t{1} << 20;
#else
inline constexpr size_t kWaitingStackBytes = size_t{256} << 10;
#endif

// Names the calling thread (the first 15 bytes are kept), so that a process's
// threads can be told apart in /proc/<pid>/task/*/comm, top and debuggers.
void SetThreadName(std::string_view name);

class Thread {
 public:
  Thread();
  // Runs fn on a new thread of the system with a stack of stack_bytes (0:
  // the system's default). Throws std::system_error when no thread can be
  // made, as std::thread does.
  Thread(size_t stack_bytes, std::function<void()> fn);
  // Adopts a thread made elsewhere (a test's starter).
  explicit Thread(std::thread t);
  Thread(Thread&&) noexcept;
  // Joins the thread it held before.
  Thread& operator=(Thread&& other) noexcept;
  // Joins, as std::jthread does.
  ~Thread();

  bool joinable() const { return std_.joinable() || native_ != nullptr; }
  void join();

 private:
  struct Native;
  std::thread std_;
  std::unique_ptr<Native> native_;
};

}  // namespace vivodareze
