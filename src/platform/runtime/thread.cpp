/*
 * Runs a function on a pthread whose stack size can be chosen, or holds a std::thread made
 * elsewhere. join handles whichever of the two is held and leaves the handle empty, so the
 * destructor and move assignment can call it in any state.
 */
#include "platform/runtime/thread.h"

#include <pthread.h>

#include <system_error>

namespace vivodareze {

// On the heap, so that the thread's argument stays put when Thread moves.
struct Thread::Native {
  std::function<void()> fn;
  pthread_t id{};

  static void* Run(void* self) {
    static_cast<Native*>(self)->fn();
    return nullptr;
  }
};

void SetThreadName(std::string_view name) {
  // Sixteen zero bytes with at most 15 copied: the last stays the terminator that the pthread call
  // needs.
  char text[16] = {};
  name.copy(text, sizeof text - 1);
  (void)::pthread_setname_np(::pthread_self(), text);
}

Thread::Thread(size_t stack_bytes, std::function<void()> fn) {
  auto native = std::make_unique<Native>();
  native->fn = std::move(fn);
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) throw std::system_error(rc, std::generic_category());
  if (stack_bytes > 0) (void)::pthread_attr_setstacksize(&attr, stack_bytes);
  int rc = ::pthread_create(&native->id, &attr, &Native::Run, native.get());
  ::pthread_attr_destroy(&attr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_create");
  // Stored only on success: after a failed create, the local pointer frees the Native and no
  // thread is left to join.
  native_ = std::move(native);
}

Thread::Thread() = default;

Thread::Thread(std::thread t) : std_(std::move(t)) {}

Thread::Thread(Thread&&) noexcept = default;

Thread::~Thread() { join(); }

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // The old thread must end first: assigning over a joinable std::thread terminates the process,
    // and a replaced Native would be freed while its function runs.
    join();
    std_ = std::move(other.std_);
    native_ = std::move(other.native_);
  }
  return *this;
}

void Thread::join() {
  if (std_.joinable()) std_.join();
  if (native_) {
    ::pthread_join(native_->id, nullptr);
    native_.reset();
  }
}

}  // namespace vivodareze
