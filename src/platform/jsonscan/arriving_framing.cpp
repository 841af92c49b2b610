#include "platform/jsonscan/arriving_framing.h"

#include <algorithm>

#include <simdjson.h>

namespace vivodareze::jsonscan {
namespace {

constexpr const char* kUnterminated = "unterminated string";

bool IsLead(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0xC0; }

}  // namespace

void ArrivingFraming::Reset() {
  base_ = nullptr;
  seen_ = checked_ = next_ = from_ = depth_ = 0;
  utf8_ = true;
  phase_ = Phase::kStart;
  state_ = {};
  spans_.clear();
  what_ = nullptr;
  fault_at_ = 0;
}

void ArrivingFraming::Arrived(std::string_view so_far) {
  if (so_far.data() != base_ || so_far.size() < seen_) Reset();
  base_ = so_far.data();
  seen_ = so_far.size();
  CheckUTF8(base_, seen_, false);
  // Blocks are framed whole; the bytes of a block not yet complete are
  // framed with it once it is.
  Follow(base_, next_ + (seen_ - next_) / 64 * 64);
}

// Checks [checked_, upto) a character at a time: a piece that may end inside
// a character stops before that character's first byte, and the character is
// checked with the piece after it. A body is UTF-8 when every piece is.
void ArrivingFraming::CheckUTF8(const char* base, std::size_t upto, bool last) {
  if (!utf8_ || upto <= checked_) return;
  std::size_t cut = upto;
  if (!last) {
    for (int k = 0; k < 3 && cut > checked_ && IsContinuation(base[cut - 1]); ++k) --cut;
    if (cut > checked_ && IsLead(base[cut - 1])) --cut;
  }
  if (cut == checked_) return;
  utf8_ = simdjson::validate_utf8(base + checked_, cut - checked_);
  checked_ = cut;
}

void ArrivingFraming::Fail(std::size_t at, const char* what) {
  phase_ = Phase::kFailed;
  fault_at_ = at;
  what_ = what;
}

// The whole pass's following of the object (Scanner::Close, noting spans),
// with its state kept here between pieces: spans written through a plain
// pointer into room made ahead, the brackets open as their spans' places.
void ArrivingFraming::Follow(const char* base, std::size_t stop) {
  if (phase_ == Phase::kStart) {
    while (next_ < stop && IsSpace(base[next_])) ++next_;
    if (next_ == stop) return;
    if (base[next_] != '{' || seen_ >= SpanIndex::kOpen) {
      phase_ = Phase::kNotObject;
      return;
    }
    spans_.push_back({static_cast<std::uint32_t>(next_), SpanIndex::kOpen});
    if (open_.empty()) open_.resize(64);
    open_[0] = 1;  // the object's span (the first), a brace
    depth_ = 1;
    from_ = ++next_;
    phase_ = Phase::kFraming;
  }
  if (phase_ != Phase::kFraming || stop <= next_) return;
  if (stop >= SpanIndex::kOpen) {
    // Past the spans' offsets: the body is read without them.
    phase_ = Phase::kNotObject;
    return;
  }
  auto brace = [](char c) { return static_cast<std::uint32_t>(c >> 5 & 1); };
  // Room for the spans as JSON usually holds them (an array or object
  // every few dozen bytes); more is made when a piece holds more.
  std::size_t n = spans_.size();
  spans_.resize(n + (stop - next_) / 32 + 64);
  Span* out = spans_.data();
  std::size_t room = spans_.size();
  std::uint32_t* stack = open_.data();
  std::size_t stack_room = open_.size();
  std::size_t count = depth_;
  const char* refused = nullptr;
  std::size_t refused_at = 0;
  auto bracket = [&](const char* at) __attribute__((always_inline)) {
    const char c = *at;
    if (c == '{' || c == '[') {
      if (1 + count > static_cast<std::size_t>(max_depth_)) {
        refused = "nesting too deep";
        refused_at = static_cast<std::size_t>(at - base);
        return FramingStep::kFailed;
      }
      if (n == room) [[unlikely]] {
        spans_.resize(room * 2);
        out = spans_.data();
        room = spans_.size();
      }
      if (count == stack_room) [[unlikely]] {
        open_.resize(stack_room * 2);
        stack = open_.data();
        stack_room = open_.size();
      }
      out[n] = {static_cast<std::uint32_t>(at - base), SpanIndex::kOpen};
      stack[count++] = static_cast<std::uint32_t>(n++) << 1 | brace(c);
      return FramingStep::kMore;
    }
    const std::uint32_t top = stack[--count];
    if ((top & 1) != brace(c)) {
      refused = "mismatched brackets";
      refused_at = static_cast<std::size_t>(at - base);
      return FramingStep::kFailed;
    }
    out[top >> 1].close = static_cast<std::uint32_t>(at - base);
    return count == 0 ? FramingStep::kDone : FramingStep::kMore;
  };
  const char* q = base + next_;
  FramingFault fault;
  const FramingStep step = FollowFraming(&q, base + stop, &state_, &fault, bracket);
  spans_.resize(n);
  depth_ = count;
  next_ = static_cast<std::size_t>(q - base);
  switch (step) {
    case FramingStep::kMore: break;
    case FramingStep::kDone: phase_ = Phase::kClosed; break;
    case FramingStep::kFailed:
      if (refused != nullptr) {
        Fail(refused_at, refused);
      } else {
        Fail(static_cast<std::size_t>(fault.at - base), fault.what);
      }
      break;
  }
}

ArrivingFraming::Outcome ArrivingFraming::Finish(std::string_view body) {
  if (body.data() != base_ || body.size() < seen_) Reset();
  base_ = body.data();
  seen_ = body.size();
  CheckUTF8(base_, seen_, true);
  if (!utf8_) return Outcome::kNotUTF8;
  if (seen_ >= SpanIndex::kOpen) return Outcome::kNotObject;
  Follow(base_, seen_);
  switch (phase_) {
    case Phase::kStart:
    case Phase::kNotObject: return Outcome::kNotObject;
    case Phase::kClosed: return Outcome::kFramed;
    case Phase::kFailed: return Outcome::kFault;
    case Phase::kFraming: break;
  }
  Fail(from_, state_.in_string || state_.escaped ? kUnterminated : "unclosed object");
  return Outcome::kFault;
}

}  // namespace vivodareze::jsonscan
