#include "platform/strings/stops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>

namespace vivodareze::strings {
namespace {

// Each stop stands for exactly the bytes it names.
TEST(StopsTest, EachStopIsTheBytesItNames) {
  struct Case {
    Stop stop;
    std::string bytes;
  };
  std::string control, high;
  for (int c = 0; c < 0x20; ++c) control += static_cast<char>(c);
  for (int c = 0x80; c < 0x100; ++c) high += static_cast<char>(c);
  const Case cases[] = {
      {kQuote, "\""}, {kBackslash, "\\"}, {kControl, control}, {kHigh, high}, {kSlash, "/"},
      {kMarkup, "<>&"}, {kE2, "\xe2"},   {kBracket, "{}[]"},
  };
  for (const Case& c : cases) {
    for (int b = 0; b < 256; ++b) {
      const bool named = c.bytes.find(static_cast<char>(b)) != std::string::npos;
      EXPECT_EQ(IsStop(c.stop, static_cast<unsigned char>(b)), named) << "stop " << c.stop << " byte " << b;
    }
  }
}

// The vector path answers what the plain one does, for every set in use,
// wherever the stop falls in a run (in the first sixteen bytes, in a 64-byte
// step, in the tail) and when there is none; read from a buffer of exactly
// the text's size, so that a read past its end is caught.
template <unsigned kSet>
void ExpectSameAsPlain(std::mt19937& rng) {
  // Bytes of every kind: plain text, each stop, and bytes that a compare of
  // signed or folded bytes could take for one (the terminating zero too).
  static const char kBytes[] = "ab zZ09\"\\/<>&{}[]\x01\x1f\x20\x7f\x80\xbf\xc3\xe2\xff;:";
  const std::string alphabet(kBytes, sizeof kBytes);
  for (int round = 0; round < 3000; ++round) {
    const std::size_t size = rng() % 200;
    // Mostly plain, with a few stops; sixteen bytes more for the short texts.
    std::string bytes(size + 16, ' ');
    for (char& b : bytes) {
      b = rng() % 16 == 0 ? alphabet[rng() % alphabet.size()] : static_cast<char>('a' + rng() % 26);
    }
    std::unique_ptr<char[]> text(new char[std::max<std::size_t>(size, 1)]);
    std::memcpy(text.get(), bytes.data(), size);
    const std::size_t from = size == 0 ? 0 : rng() % size;
    const char* const begin = text.get() + from;
    const char* const end = text.get() + size;
    ASSERT_EQ(FindStop<kSet>(begin, end), FindStopPlain<kSet>(begin, end))
        << "set " << kSet << ": " << std::string_view(begin, static_cast<std::size_t>(end - begin));
    // A short text with sixteen bytes readable past its start, the bytes
    // after it stops or not.
    const std::size_t n = std::min<std::size_t>(15, size - from);
    const char* const short_text = bytes.data() + from;
    ASSERT_EQ(FindStopShort<kSet>(short_text, n),
              static_cast<std::size_t>(FindStopPlain<kSet>(short_text, short_text + n) - short_text))
        << "set " << kSet << ": " << std::string_view(short_text, n);
  }
}

TEST(StopsTest, VectorPathAnswersAsThePlainPath) {
  std::mt19937 rng(7);
  ExpectSameAsPlain<kStringStops>(rng);
  ExpectSameAsPlain<kStringStops | kHigh>(rng);
  ExpectSameAsPlain<kStringStops | kHigh | kSlash>(rng);
  ExpectSameAsPlain<kStringStops | kMarkup | kE2>(rng);
  ExpectSameAsPlain<kQuote | kBackslash | kBracket>(rng);
  ExpectSameAsPlain<kHigh>(rng);
}

}  // namespace
}  // namespace vivodareze::strings
