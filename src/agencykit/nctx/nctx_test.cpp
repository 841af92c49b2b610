#include "agencykit/nctx/nctx.h"

#include <cstring>

#include <gtest/gtest.h>

namespace vivodareze::agencykit::nctx {
namespace {

// Hands out its text in pieces of at most 4 bytes, then EOF.
class TextReader : public Reader {
 public:
  explicit TextReader(std::string s) : s_(std::move(s)) {}
  ReadResult Read(std::span<char> buf) override {
    size_t n = std::min({buf.size(), s_.size() - pos_, size_t{4}});
    std::memcpy(buf.data(), s_.data() + pos_, n);
    pos_ += n;
    return {n, pos_ == s_.size() ? ErrEOF : Error()};
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

TEST(Nctx, CountsBytesReadUnderACountingContext) {
  Counter c;
  Context parent = Context::Background();
  Context ctx = c.WithRequestReadBytes(&parent);
  auto r = WithRequestReadBytes(ctx, std::make_shared<TextReader>("hello world"));
  char buf[16];
  size_t total = 0;
  for (;;) {
    auto res = r->Read(buf);
    total += res.n;
    if (res.err) {
      EXPECT_EQ(res.err, ErrEOF);  // errors pass through unchanged
      break;
    }
  }
  EXPECT_EQ(total, 11u);
  EXPECT_EQ(c.Get(), 11u);
  // A copy of the handle shares the count.
  Counter copy = *CounterOf(ctx);
  copy.Add(1);
  EXPECT_EQ(c.Get(), 12u);
}

TEST(Nctx, WithoutCounterTheReaderIsReturnedItself) {
  auto in = std::make_shared<TextReader>("x");
  EXPECT_EQ(WithRequestReadBytes(Context::Background(), in), in);
  Counter c;
  EXPECT_EQ(CounterOf(c.WithRequestReadBytes()) != nullptr, true);
}

}  // namespace
}  // namespace vivodareze::agencykit::nctx
