// Reading values one by one from streams, with and without look-ahead.
#include "trenbin/stream.h"

#include <gtest/gtest.h>

#include "trenbin/testing/test_util.h"

namespace vivodareze::trenbin {
namespace {

using testing::Hex;

// A stream without look-ahead that hands out at most `chunk` bytes a read.
class TrickleReader : public Reader {
 public:
  TrickleReader(std::string bytes, std::size_t chunk) : bytes_(std::move(bytes)), chunk_(chunk) {}
  // Once the bytes are spent, the end comes as a separate read of zero bytes with ErrEOF; the read
  // that delivers the last bytes still reports success.
  IOResult Read(std::span<std::uint8_t> buf) override {
    if (pos_ >= bytes_.size()) return {0, ErrEOF};
    const std::size_t n = std::min({buf.size(), chunk_, bytes_.size() - pos_});
    std::memcpy(buf.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }

 private:
  std::string bytes_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

// Every way of reading: in-memory with peeking, a plain trickling stream,
// and a buffered wrapper around the trickling stream.
template <class F>
void ForEachReader(const std::string& bytes, F&& f) {
  {
    BytesReader r(bytes);
    f(static_cast<Reader&>(r), "peeking");
  }
  {
    // TrickleReader is no PeekingReader, so SliceFromReader takes its plain path, and one byte a
    // read makes the loops over length fields and bodies go round for each byte.
    TrickleReader r(bytes, 1);
    f(static_cast<Reader&>(r), "plain");
  }
  {
    TrickleReader inner(bytes, 3);
    BufferedReader r(inner, 8);
    f(static_cast<Reader&>(r), "buffered");
  }
}

// Collects values until an empty one marks the end of the stream. On failure it returns those read
// so far and sets *err; otherwise *err stays untouched, so pass in a clear one.
std::vector<std::string> ReadAll(Reader& r, Error* err) {
  std::vector<std::string> out;
  while (true) {
    auto v = SliceFromReader(r);
    if (!v) {
      *err = v.error();
      return out;
    }
    if (v->empty()) return out;
    out.emplace_back(reinterpret_cast<const char*>(v->bytes().data()), v->bytes().size());
  }
}

TEST(StreamTest, ReadsConsecutiveValues) {
  // The eight bytes after the head are a little-endian length, 0x80 = 128, so the whole value
  // takes 1 + 8 + 128 = 137 bytes.
  const std::string long_string = Hex("bf 80 00 00 00 00 00 00 00") + std::string(128, 's');
  // Some sizes count the whole value, others only the payload: "13 06" spans 6 bytes in total,
  // while "c1 02 00" has a two-byte length of 2 and spans 3 + 2 = 5.
  const std::vector<std::string> values = {
      Hex("18"), Hex("19"), Hex("13 06 31 32 33 03"), Hex("0f 0a 02 18 31 41 61 31 03 05"),
      Hex("1b 00 00 00 00 00 00 f8 3f"), long_string, Hex("c1 02 00 aa bb"), Hex("f5 01 aa"), Hex("d2 01 00 00 aa"),
      Hex("05 0a 00 00 00 00 00 00 00 31"),
  };
  // With no gap between values, reading one byte too many or too few would make the next head
  // wrong.
  std::string all;
  for (const auto& v : values) all += v;
  ForEachReader(all, [&](Reader& r, const char* kind) {
    Error err;
    EXPECT_EQ(ReadAll(r, &err), values) << kind;
    EXPECT_FALSE(err) << kind << ": " << err.Text();
  });
}

TEST(StreamTest, EmptyStreamIsNoValueAndNoError) {
  ForEachReader("", [](Reader& r, const char* kind) {
    auto v = SliceFromReader(r);
    ASSERT_TRUE(v) << kind;
    EXPECT_TRUE(v->slice().IsNone()) << kind;
  });
}

TEST(StreamTest, Failures) {
  struct Case {
    const char* name;
    std::string bytes;
    // A plain function pointer, so is_eof has to stay without captures to convert to it.
    bool (*check)(const Error&);
  };
  auto is_eof = [](const Error& e) { return CauseHook(e) == ErrEOF; };
  const Case cases[] = {
      {"double cut off", Hex("1b 00 00 00"), is_eof},
      {"length field cut off", Hex("0b 05"), is_eof},
      {"long string cut off", Hex("bf 10 00 00 00 00 00 00 00 61"), is_eof},
      {"compact varint cut off", Hex("13 80"), is_eof},
      {"unassigned head", Hex("d8 00 00"), IsInternal},
      {"bcd head without size rule", Hex("cf 01 00"), IsInternal},
      {"size smaller than its header", Hex("0b 01 00"), IsCorruptValue},
      {"huge size, few bytes", Hex("bf ff ff ff ff ff ff ff 00 61 62"), is_eof},
  };
  // The peeking and plain paths find these errors in different places but must agree on the kind.
  for (const auto& c : cases) {
    ForEachReader(c.bytes, [&](Reader& r, const char* kind) {
      auto v = SliceFromReader(r);
      ASSERT_FALSE(v) << c.name << " " << kind;
      EXPECT_TRUE(c.check(v.error())) << c.name << " " << kind << ": " << v.error().Text();
    });
  }
}

TEST(StreamTest, ReaderFailureIsReturned) {
  class Failing : public Reader {
   public:
    // Fails before the first byte with something other than ErrEOF, which must not pass for an
    // empty stream.
    IOResult Read(std::span<std::uint8_t>) override { return {0, err}; }
    Error err = New("disk on fire");
  } r;
  auto v = SliceFromReader(r);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), r.err);
}

}  // namespace
}  // namespace vivodareze::trenbin
