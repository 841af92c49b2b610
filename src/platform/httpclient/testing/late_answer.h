// Makes an answer arrive "after the deadline" without racing a clock: a
// connection meter that ends a context when the transport reports the bytes
// read, which it does once a transfer has completed and just before it hands
// the answer to its caller. The caller then holds a whole answer while its
// context has already ended, as when the answer came in at the deadline.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <string>

#include "platform/httpclient/transport.h"
#include "platform/runtime/context.h"

namespace vivodareze::httpclient::testing {

class EndContextOnAnswer : public ConnectionMeter {
 public:
  // The next answer ends this context, as its deadline would.
  void Arm(CancelFunc cancel) {
    std::lock_guard lock(mu_);
    cancel_ = std::move(cancel);
    armed_ = true;
  }
  int answers_ended() const { return ended_.load(); }

  void ConnectionOpened(const std::string&) override {}
  void ConnectionClosed(const std::string&, const Error&) override {}
  void BytesRead(const std::string&, uint64_t) override {
    CancelFunc cancel;
    {
      std::lock_guard lock(mu_);
      if (!armed_) return;
      armed_ = false;
      cancel = std::exchange(cancel_, CancelFunc());
    }
    cancel.WithCause(ErrDeadlineExceeded);
    ended_.fetch_add(1);
  }
  void BytesWritten(const std::string&, uint64_t) override {}

 private:
  std::mutex mu_;
  bool armed_ = false;
  CancelFunc cancel_;
  std::atomic<int> ended_{0};
};

// A transport whose answers end the armed context as they complete.
inline std::shared_ptr<Transport> TransportEndingContexts(std::shared_ptr<EndContextOnAnswer> meter) {
  TransportOptions options;
  options.meter = std::move(meter);
  auto t = Transport::New(std::move(options));
  return t ? *t : nullptr;
}

}  // namespace vivodareze::httpclient::testing
