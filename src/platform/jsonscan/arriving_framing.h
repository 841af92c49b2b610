// The framing pass of a body that is one JSON object, made while the body
// arrives, so that when its last byte comes only the tail is left to frame.
//
// ReadEnvelope starts with a pass over the whole body: it checks that the
// text is UTF-8, that its brackets pair, that its strings close with no
// control character in them and that no backslash stands outside one, and
// it notes where each array and object ends, for the walk to step over what
// it does not read. An ArrivingFraming makes that pass over the body's
// first bytes while the rest is still on its way, carrying the framing (in
// a string or not, an escape, the brackets open) from one piece to the
// next; ReadEnvelope, given it, frames only what is left. The outcome is the
// whole pass's, wherever the pieces were cut: the same spans, the same
// fault at the same byte.
//
// The bytes handed over stay where they are (one buffer that grows in
// place) and are not copied; memory is the spans and the brackets open,
// as for the whole pass. Used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/jsonscan/framing.h"
#include "platform/jsonscan/scanner.h"

namespace vivodareze::jsonscan {

class ArrivingFraming {
 public:
  // max_depth as the reader's (ReaderOptions::max_depth).
  explicit ArrivingFraming(int max_depth = 1000) : max_depth_(max_depth) {}

  // Starts over: the next text is a new body.
  void Reset();

  // The body's first bytes as they stand now: the text begins at the body's
  // first byte, in the buffer of the texts before it, and extends them.
  // A text from another buffer, or shorter than the one before, starts the
  // body over. Whole 64-byte blocks are framed; a shorter tail waits for
  // the bytes after it.
  void Arrived(std::string_view so_far);

  // What the pass of the whole body finds, the body's first bytes having
  // been handed to Arrived (else it frames the body from its start).
  enum class Outcome {
    kFramed,     // spans() holds every array's and object's span
    kNotObject,  // the body's first byte (past white space) is no '{', or it is too long for the spans
    kNotUTF8,
    kFault,      // fault() and fault_offset() say what and where
  };
  Outcome Finish(std::string_view body);

  int max_depth() const { return max_depth_; }
  const std::vector<Span>& spans() const { return spans_; }
  const char* fault() const { return what_; }
  std::uint64_t fault_offset() const { return fault_at_; }
  // Bytes framed so far.
  std::size_t framed() const { return next_; }

 private:
  enum class Phase { kStart, kFraming, kClosed, kFailed, kNotObject };

  void CheckUTF8(const char* base, std::size_t upto, bool last);
  // Frames from next_ up to `stop` bytes.
  void Follow(const char* base, std::size_t stop);
  void Fail(std::size_t at, const char* what);

  const int max_depth_;
  const char* base_ = nullptr;
  std::size_t seen_ = 0;     // bytes handed over so far
  std::size_t checked_ = 0;  // bytes known to be UTF-8
  bool utf8_ = true;
  Phase phase_ = Phase::kStart;
  std::size_t next_ = 0;  // the first byte not yet framed
  std::size_t from_ = 0;  // the byte after the object's opening brace
  FramingState state_;
  std::vector<Span> spans_;
  // The brackets open, innermost last: each one's span's place, shifted left
  // one, the low bit set for a brace.
  std::vector<std::uint32_t> open_;
  std::size_t depth_ = 0;  // brackets open
  const char* what_ = nullptr;
  std::uint64_t fault_at_ = 0;
};

}  // namespace vivodareze::jsonscan
