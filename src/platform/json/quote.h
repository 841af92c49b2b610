// The ways AppendQuoted and QuotedLength (writer.h) can do their work.
//
// Both look at the text 64 bytes at a time: one bit per byte tells which
// bytes stand as they are, which become a backslash and a letter (the quote,
// the backslash, \b \t \n \f \r) and which become \u00XX ("<>&" and the
// other bytes below 0x20), so a block's escaped length is a few population
// counts, with no step per escape. Bytes from 0x80 on are looked at one
// UTF-8 sequence at a time (U+2028 and U+2029 escaped, bytes that begin no
// valid sequence written as \ufffd).
//
// The ways differ in the vectors they use and in how they write a block's
// escapes; every way writes the same bytes. The best one the processor has
// is chosen once at start-up; tests run each one it has.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vivodareze::json {

enum class QuoteWay {
  // A byte at a time; escapes written one after the other from the block's
  // bits. Every build has it (and it is the way static initializers that
  // run before the choice is made take); the only one where the vector code
  // is not built (platform/runtime/vector_code.h).
  kPlain = 0,
  // 16-byte vectors, escapes written as kPlain writes them. Any x86-64
  // processor has it.
  kSSE2,
  // The same with 32-byte vectors.
  kAVX2,
  // 32-byte vectors; a stretch of backslash-and-letter escapes is written
  // 32 bytes of text at a time by spreading the bytes apart and filling the
  // gaps with backslashes (AVX-512 VBMI2 on 32-byte vectors only).
  kExpand,
};

// Whether this build and processor can take the way.
bool HasQuoteWay(QuoteWay way);

// AppendQuoted and QuotedLength done the given way; the way must be one the
// processor has.
void AppendQuotedWay(QuoteWay way, std::string& out, std::string_view s);
size_t QuotedLengthWay(QuoteWay way, std::string_view s);

}  // namespace vivodareze::json
