/*
 * Counts the bytes read from a request's body. A Counter stores a copy of itself in a context, and
 * wrapping a reader under that context yields one that adds the size of each read to the copy.
 * Copies share one State, so the caller's handle sees the total, and the lock in State allows
 * adding from several threads.
 */
#include "agencykit/nctx/nctx.h"

namespace vivodareze::agencykit::nctx {
namespace {

const ContextKey<Counter> kCounterKey("requestReadBytes");

class CountingReader : public Reader {
 public:
  CountingReader(Counter c, std::shared_ptr<Reader> in) : c_(std::move(c)), in_(std::move(in)) {}
  ReadResult Read(std::span<char> buf) override {
    ReadResult r = in_->Read(buf);
    // Added before the error is looked at by anyone, because a last read may return bytes together
    // with ErrEOF.
    c_.Add(r.n);
    return r;
  }

 private:
  Counter c_;
  std::shared_ptr<Reader> in_;
};

}  // namespace

Counter::Counter() : s_(std::make_shared<State>()) {}

Context Counter::WithRequestReadBytes(const Context* ctx) const {
  return WithValue(ctx ? *ctx : Context::Background(), kCounterKey, *this);
}

uint64_t Counter::Get() const {
  std::lock_guard l(s_->lock);
  return s_->value;
}

void Counter::Add(uint64_t n) const {
  std::lock_guard l(s_->lock);
  s_->value += n;
}

const Counter* CounterOf(const Context& ctx) { return ctx.Value(kCounterKey); }

std::shared_ptr<Reader> WithRequestReadBytes(const Context& ctx, std::shared_ptr<Reader> in) {
  const Counter* c = CounterOf(ctx);
  if (!c) return in;
  return std::make_shared<CountingReader>(*c, std::move(in));
}

}  // namespace vivodareze::agencykit::nctx
