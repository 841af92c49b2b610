// A byte counter that travels inside a request's context: whoever reads the
// request's body through WithRequestReadBytes adds to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "platform/runtime/context.h"
#include "platform/runtime/error.h"

namespace vivodareze::agencykit::nctx {

// A text type for context keys.
using Key = std::string;

// The key the counter travels under.
inline const Key kRequestReadBytesKey = "requestReadBytes";

// A copyable handle to one shared count.
class Counter {
 public:
  Counter();
  // A child of ctx carrying this counter (of a background context when none).
  Context WithRequestReadBytes(const Context* ctx = nullptr) const;
  uint64_t Get() const;
  void Add(uint64_t n) const;

 private:
  struct State {
    std::mutex lock;
    uint64_t value = 0;
  };
  std::shared_ptr<State> s_;
};

// The few operations of a byte source.
class Reader {
 public:
  struct ReadResult {
    size_t n = 0;
    Error err;  // ErrEOF at the end
  };
  virtual ~Reader() = default;
  virtual ReadResult Read(std::span<char> buf) = 0;
};

// The counter a context carries, or nothing.
const Counter* CounterOf(const Context& ctx);

// When ctx carries a counter: a reader that adds every byte it reads from
// `in` to it; otherwise `in` itself.
std::shared_ptr<Reader> WithRequestReadBytes(const Context& ctx, std::shared_ptr<Reader> in);

}  // namespace vivodareze::agencykit::nctx
