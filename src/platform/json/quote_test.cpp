#include "platform/json/quote.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/json/utf8.h"
#include "platform/json/writer.h"

namespace vivodareze::json {
namespace {

// The escaping rules written out byte by byte, with nothing shared with the
// block-wise ways but the UTF-8 check.
std::string PlainQuoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto unicode = [](std::string& out, unsigned code) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
  };
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            unicode(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
    } else if (s.substr(i, 3) == "\xe2\x80\xa8" || s.substr(i, 3) == "\xe2\x80\xa9") {
      unicode(out, s[i + 2] == '\xa8' ? 0x2028 : 0x2029);
      i += 3;
    } else if (const size_t n = UTF8Length(s, i); n == 0) {
      out += "\\ufffd";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out + "\"";
}

std::vector<QuoteWay> Ways() {
  std::vector<QuoteWay> ways;
  for (QuoteWay way : {QuoteWay::kPlain, QuoteWay::kSSE2, QuoteWay::kAVX2, QuoteWay::kExpand}) {
    if (HasQuoteWay(way)) ways.push_back(way);
  }
  return ways;
}

// Every way writes what the plain escaper writes, after what the string
// holds, and counts its length.
void ExpectAsPlain(std::string_view text, const std::string& label) {
  const std::string want = PlainQuoted(text);
  for (QuoteWay way : Ways()) {
    std::string out = "x";
    AppendQuotedWay(way, out, text);
    ASSERT_EQ(out, "x" + want) << label << " way " << static_cast<int>(way);
    ASSERT_EQ(QuotedLengthWay(way, text), want.size()) << label << " way " << static_cast<int>(way);
  }
}

std::string Repeat(std::string_view piece, size_t size) {
  std::string out;
  while (out.size() < size) out += piece;
  out.resize(size);
  return out;
}

// Every byte value alone, and in plain and in escape-dense text at every
// place of the first blocks (16-, 32- and 64-byte steps), near the text's
// end (where the last blocks are read from a copy), and far into it.
TEST(QuoteTest, EveryByteAtEveryPlaceOfABlock) {
  std::vector<size_t> places;
  for (size_t at = 0; at < 136; ++at) places.push_back(at);
  places.push_back(4099);
  const std::string fillers[] = {Repeat("abcdefgh", 9000), Repeat("a\"b\\c\nd<", 9000)};
  for (int c = 0; c < 256; ++c) {
    const std::string byte(1, static_cast<char>(c));
    ASSERT_NO_FATAL_FAILURE(ExpectAsPlain(byte, "byte " + std::to_string(c)));
    for (const std::string& filler : fillers) {
      for (size_t at : places) {
        // Texts that end 0 to 140 bytes after the byte, so that it lands at
        // every place of the last blocks too.
        const size_t after = (at * 37) % 141;
        const std::string text = filler.substr(0, at) + byte + filler.substr(at, after);
        ASSERT_NO_FATAL_FAILURE(ExpectAsPlain(text, "byte " + std::to_string(c) + " at " + std::to_string(at)));
      }
    }
  }
}

// Sequences from 0x80 on, valid or not, cut by a block's end or the text's,
// one after the other or among escapes.
TEST(QuoteTest, SequencesAcrossBlocksAndAtTheEnd) {
  const std::string sequences[] = {
      "\xc3\xa9",          "\xe2\x82\xac",     "\xf0\x9f\x98\x80", "\xe2\x80\xa8",     "\xe2\x80\xa9",
      "\xe2\x80",          "\xe2",             "\xff",             "\x80",             "\xc0\xaf",
      "\xe0\x80\xaf",      "\xed\xa0\x80",     "\xf4\x90\x80\x80", "\xf0\x9f\x98",     "\xc3\xc3\xa9",
      "\xe2\x80\xa8\xa9",  "\xe2\xe2\x80\xa9", "\xc3\xa9\xe2\x80\xa8<\"\xff\xe2\x82\xac",
  };
  const std::string fillers[] = {Repeat("abcdefgh", 300), Repeat("\"\\", 300), Repeat("\xc3\xa9", 300)};
  for (const std::string& seq : sequences) {
    for (const std::string& filler : fillers) {
      for (size_t at = 0; at < 140; ++at) {
        const std::string head = filler.substr(0, at);
        ASSERT_NO_FATAL_FAILURE(ExpectAsPlain(head + seq, "at end " + std::to_string(at)));
        ASSERT_NO_FATAL_FAILURE(ExpectAsPlain(head + seq + filler.substr(0, 150), "inside " + std::to_string(at)));
      }
    }
    ASSERT_NO_FATAL_FAILURE(ExpectAsPlain(Repeat(seq, 5000), "run"));
  }
}

// Long runs of one kind, and random text that escapes much, of every length
// up to a few blocks and long.
TEST(QuoteTest, RunsAndDenseRandomText) {
  for (std::string_view piece : {"a", "\"", "\\", "\n", "\x01", "<", "\xc3\xa9", "\xff", "\xe2\x80\xa8",
                                 R"({"_key":"k12345","_rev":"_h1234567","value":[1,2.5,"text \"quoted\""]},)"}) {
    ASSERT_NO_FATAL_FAILURE(ExpectAsPlain(Repeat(piece, 20000), "run of " + std::string(piece)));
  }
  // Plain bytes, every kind of escape, and pieces of sequences.
  const std::string_view alphabet[] = {"a", "b", "z", " ", "\"", "\\", "\n", "\t", "\x01", "\x1f", "<", ">",
                                       "&", "/", "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                       "\xe2\x80\xa8", "\xe2\x80", "\xff", "\x80", "\xc3"};
  std::mt19937 random(39);
  for (int round = 0; round < 3000; ++round) {
    const size_t length = round < 2990 ? random() % 300 : 100000;
    // Mostly plain, or mostly escapes.
    const unsigned plain_share = round % 2 == 0 ? 85 : 20;
    std::string text;
    while (text.size() < length) {
      text += random() % 100 < plain_share ? alphabet[random() % 4]
                                           : alphabet[4 + random() % (std::size(alphabet) - 4)];
    }
    ASSERT_NO_FATAL_FAILURE(ExpectAsPlain(text, "seed round " + std::to_string(round)));
  }
}

// A string with less room than the escaped text grows as it fills, whatever
// room it starts with and wherever in a block that runs out; with the room
// counted by QuotedLength it never moves (a sender sizes a large message by
// it).
TEST(QuoteTest, GrowsFromAnyRoomAndNeverMovesWithTheCountedRoom) {
  std::string text = Repeat(R"(x"\é<)" "\xe2\x80\xa8\xff\n", 700);
  const std::string want = "x" + PlainQuoted(text);
  for (QuoteWay way : Ways()) {
    for (size_t room = 0; room < want.size() + 100; room += room < 1200 ? 1 : 97) {
      std::string out;
      out.reserve(room);
      out = "x";
      AppendQuotedWay(way, out, text);
      ASSERT_EQ(out, want) << "room " << room << " way " << static_cast<int>(way);
    }
    for (size_t size : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{200}, text.size()}) {
      const std::string_view part = std::string_view(text).substr(0, size);
      std::string out = "x";
      out.reserve(1 + QuotedLengthWay(way, part));
      const char* const before = out.data();
      const size_t capacity = out.capacity();
      AppendQuotedWay(way, out, part);
      EXPECT_EQ(out, "x" + PlainQuoted(part));
      EXPECT_EQ(out.data(), before) << size;
      EXPECT_EQ(out.capacity(), capacity) << size;
    }
  }
}

}  // namespace
}  // namespace vivodareze::json
