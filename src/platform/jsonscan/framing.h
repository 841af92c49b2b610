// Following the framing of JSON text without parsing it: which bytes lie
// inside strings, and the brackets outside them. Both the framing scan of a
// body (documents one after another, fed in chunks) and the scanner's
// skipping of a nested value follow text this way.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "platform/jsonscan/blocks.h"

namespace vivodareze::jsonscan {

// Where the framing stands between two calls (for text that arrives in
// pieces).
struct FramingState {
  bool in_string = false;
  bool escaped = false;  // the next byte follows a string's backslash
};

// What a bracket handler tells the follower.
enum class FramingStep {
  kMore,    // go on
  kDone,    // stop just past this bracket (it closed what was followed)
  kFailed,  // stop: the handler noted why
};

// A fault of the text itself, found while following it.
struct FramingFault {
  const char* at = nullptr;
  const char* what = nullptr;
};

inline constexpr const char* kControlInString = "control character in a string";
inline constexpr const char* kBackslashOutside = "backslash outside a string";

// Follows the text from *q up to `stop`, handing each bracket outside a
// string to on_bracket(at), in order. Returns kMore with *q == stop when
// the range ran out (the state says where it stood), kDone with *q just
// past the bracket that ended it (the state reset), or kFailed: the handler
// refused a bracket, or a control character stands in a string (fault set)
// or a backslash outside one (fault set; past it the quotes mean nothing).
//
// Whole 64-byte blocks are taken at once (which quotes are escaped, which
// bytes lie inside strings, then only the brackets outside them; see
// FrameBlocks); the rest byte by byte, sixteen at a time between the bytes
// that matter.
template <class OnBracket>
FramingStep FollowFraming(const char** q, const char* stop, FramingState* state, FramingFault* fault,
                          OnBracket&& on_bracket) {
  // The state is kept in locals, written back once: the handler may see
  // anything, and the compiler would otherwise reload it at each bracket.
  const char* p = *q;
  bool in_string = state->in_string;
  bool escaped_next = state->escaped;
  auto failed = [&](const char* at, const char* what) {
    *q = at;
    fault->at = at;
    fault->what = what;
    return FramingStep::kFailed;
  };
  auto done = [&](const char* at) {
    *q = at + 1;
    *state = {};
    return FramingStep::kDone;
  };
  // Blocks are framed a few at a time, more as the text goes on: a small
  // value ends within its first blocks, a large one is framed eight at once.
  // A batch is always followed to its end (or to where the text stops being
  // followed), so the carry past it is where the text stands after it.
  FramedBlock framed[8];
  std::size_t ready = 0, next = 0, batch = 1;
  BlockCarry carry{escaped_next ? std::uint64_t{1} : 0, in_string ? ~std::uint64_t{0} : 0};
  while (stop - p >= 64) {
    if (next == ready) {
      ready = std::min(batch, static_cast<std::size_t>(stop - p) / 64);
      next = 0;
      batch = std::min<std::size_t>(batch * 2, std::size(framed));
      FrameBlocks(p, ready, &carry, framed);
    }
    const FramedBlock& block = framed[next++];
    std::uint64_t brackets = block.bracket;
    // Only the brackets before the first bad byte count.
    const int first_bad = block.bad != 0 ? __builtin_ctzll(block.bad) : 64;
    if (first_bad != 64) brackets &= (std::uint64_t{1} << first_bad) - 1;
    while (brackets != 0) {
      const int bit = __builtin_ctzll(brackets);
      brackets &= brackets - 1;
      switch (on_bracket(p + bit)) {
        case FramingStep::kMore: break;
        case FramingStep::kDone: return done(p + bit);
        case FramingStep::kFailed: *q = p + bit; return FramingStep::kFailed;
      }
    }
    if (first_bad != 64) {
      return failed(p + first_bad, (block.stray >> first_bad & 1) != 0 ? kBackslashOutside : kControlInString);
    }
    p += 64;
  }
  in_string = carry.inside != 0;
  escaped_next = carry.escaped != 0;
  while (p < stop) {
    if (escaped_next) {
      if (IsControl(*p)) return failed(p, kControlInString);
      escaped_next = false;
      ++p;
      continue;
    }
    if (in_string) {
      p = NextInString(p, stop);
      if (p == stop) break;
      if (*p == '\\') {
        escaped_next = true;
      } else if (*p == '"') {
        in_string = false;
      } else {
        return failed(p, kControlInString);
      }
      ++p;
      continue;
    }
    p = NextOutsideString(p, stop);
    if (p == stop) break;
    if (*p == '"') {
      in_string = true;
    } else if (*p == '\\') {
      return failed(p, kBackslashOutside);
    } else {
      switch (on_bracket(p)) {
        case FramingStep::kMore: break;
        case FramingStep::kDone: return done(p);
        case FramingStep::kFailed: *q = p; return FramingStep::kFailed;
      }
    }
    ++p;
  }
  *q = stop;
  state->in_string = in_string;
  state->escaped = escaped_next;
  return FramingStep::kMore;
}

}  // namespace vivodareze::jsonscan
