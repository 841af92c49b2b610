// Reading a direct-queue fetch answer, whole or while it arrives.
#include "client/fetch_answer.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <new>

#include "platform/jsonscan/blocks.h"
#include "platform/jsonscan/reader.h"
#include "platform/jsonscan/scanner.h"

namespace vivodareze::client::internal {

namespace {

// As deep as the general reader allows, less one: never more lenient.
constexpr int kDepth = 999;
constexpr std::string_view kOpen = "{\"messages\":";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The array of an answer written as {"messages":[...]} (blanks around it
// allowed), as the holder writes it; empty when the answer has another shape.
std::string_view MessagesArray(std::string_view body) {
  while (!body.empty() && IsBlank(body.front())) body.remove_prefix(1);
  while (!body.empty() && IsBlank(body.back())) body.remove_suffix(1);
  if (!body.starts_with(kOpen) || !body.ends_with('}')) return {};
  body.remove_prefix(kOpen.size());
  body.remove_suffix(1);
  while (!body.empty() && IsBlank(body.front())) body.remove_prefix(1);
  while (!body.empty() && IsBlank(body.back())) body.remove_suffix(1);
  if (!body.starts_with('[') || !body.ends_with(']')) return {};
  return body;
}

// Moves past `name` (a member name with its quotes) when it comes next.
bool TakeName(jsonscan::Scanner& s, std::string_view name) {
  if (s.Peek() != '"' || static_cast<size_t>(s.end() - s.pos()) < name.size() ||
      std::string_view(s.pos(), name.size()) != name) {
    return false;
  }
  s.MoveTo(s.pos() + name.size());
  return true;
}

// The list of a fetch answer as the holder writes it, {"offset":N,"message":V}
// after one another, read in a single pass over its bytes: the general reader
// frames the whole list first and then reads every message a second time.
// Checks as much as that reader does (a skipped value's brackets pair and its
// strings close, with no control character in them). False, with `out` to be
// cut back, for a list in any other shape or one it would refuse, and for one
// that is not ASCII (whose UTF-8 that reader checks): it has the last word.
bool ReadHolderShape(std::string_view list, std::vector<DirectMQMessage>& out) {
  jsonscan::Scanner s(list.data() + 1, list.data() + list.size() - 1, kDepth);
  s.SkipSpace();
  if (s.pos() == s.end()) return true;
  for (;;) {
    if (!s.Take('{') || !TakeName(s, "\"offset\"") || !s.Take(':')) return false;
    jsonscan::FieldKind kind;
    bool escaped = false;
    s.SkipSpace();
    const char* at = s.pos();
    if (!s.Value(2, &kind, &escaped) || kind != jsonscan::FieldKind::kNumber) return false;
    DirectMQMessage& m = out.emplace_back();
    if (auto [end, ec] = std::from_chars(at, s.pos(), m.Offset); ec != std::errc() || end != s.pos()) return false;
    if (!s.Take(',') || !TakeName(s, "\"message\"") || !s.Take(':')) return false;
    s.SkipSpace();
    at = s.pos();
    if (!s.Value(2, &kind, &escaped)) return false;
    // Everything else the shape allows is ASCII by the grammar, so the list
    // is when every message is; each is checked while its bytes are still
    // in the cache, just before they are copied.
    if (!jsonscan::IsASCII(at, s.pos())) return false;
    if (kind != jsonscan::FieldKind::kNull) m.Message.text.assign(at, s.pos());
    if (!s.Take('}')) return false;
    if (s.Take(',')) continue;
    s.SkipSpace();
    return s.pos() == s.end();
  }
}

}  // namespace

// A fetch answer carries up to megabytes of messages: it is read with the
// data path's reader, each message handed over as the bytes received,
// rather than as a tree of the whole answer that is then copied out.
Result<void> ReadDirectMQMessages(std::string_view body, size_t readable, std::vector<DirectMQMessage>& out) {
  static const jsonscan::ReaderOptions kAnswer{.framing = jsonscan::Framing::kStream, .fields = {"messages"}};
  // The messages are passed on as received: their strings are not decoded.
  static const jsonscan::ReaderOptions kEntries{
      .framing = jsonscan::Framing::kArray, .fields = {"offset", "message"}, .decode_strings = false};
  auto read_entries = [&out, body, readable](std::string_view list) {
    const size_t room = readable - static_cast<size_t>(list.data() - body.data());
    return jsonscan::ReadAllPadded(list, room, kEntries, [&out](const jsonscan::Document& d) -> Result<void> {
      DirectMQMessage m;
      if (const jsonscan::Field* f = d.field(0); f && f->kind != jsonscan::FieldKind::kNull) {
        auto [end, ec] = std::from_chars(f->raw.data(), f->raw.data() + f->raw.size(), m.Offset);
        if (f->kind != jsonscan::FieldKind::kNumber || ec != std::errc() || end != f->raw.data() + f->raw.size()) {
          return Failure(Errorf("cannot read JSON key \"offset\": {} is not an int64", f->raw));
        }
      }
      if (const jsonscan::Field* f = d.field(1); f && f->kind != jsonscan::FieldKind::kNull) m.Message.text.assign(f->raw);
      out.push_back(std::move(m));
      return Ok();
    });
  };
  // The usual shape is read in one pass over the messages. Any other (keys
  // in another order or more of them, "{}"), or one the quick look took
  // wrongly, is read through the answer's own document.
  if (std::string_view list = MessagesArray(body); !list.empty()) {
    const size_t before = out.size();
    if (ReadHolderShape(list, out)) return Ok();
    out.resize(before);
    if (read_entries(list)) return Ok();
    out.resize(before);
  }
  std::string_view list;
  auto answer = jsonscan::ReadAllPadded(body, readable, kAnswer, [&list](const jsonscan::Document& d) -> Result<void> {
    const jsonscan::Field* f = d.field(0);
    if (f == nullptr || f->kind == jsonscan::FieldKind::kNull) return Ok();
    if (f->kind != jsonscan::FieldKind::kArray) return Failure(New("cannot read JSON key \"messages\": not an array"));
    list = f->raw;
    return Ok();
  });
  if (!answer) return answer;
  if (list.empty()) return Ok();
  const size_t before = out.size();
  auto read = read_entries(list);
  // No message of an answer that fails is handed out.
  if (!read) out.resize(before);
  return read;
}

void ArrivingMessages::Arrived(std::string_view so_far) noexcept {
  try {
    if (so_far.empty() || so_far.data() != base_ || so_far.size() < seen_) Reset(so_far.data());
    if (base_ == nullptr) return;
    seen_ = so_far.size();
    ReadSoFar(seen_);
    CopyBehind(seen_);
  } catch (const std::bad_alloc&) {
    // The whole answer is read once it is in, as without a head start.
    refused_ = true;
    spots_ = {};
  }
}

Result<void> ArrivingMessages::Finish(std::string_view body, size_t readable, std::vector<DirectMQMessage>& out) {
  bool whole = base_ == nullptr || body.empty() || body.data() != base_ || body.size() < seen_;
  if (!whole) {
    seen_ = body.size();
    retry_at_ = 0;
    ReadSoFar(seen_);
    whole = refused_ || !in_list_ || !ReadLast(body);
  }
  if (whole) {
    Reset(nullptr);
    return ReadDirectMQMessages(body, readable, out);
  }
  const size_t before = out.size();
  try {
    out.reserve(before + spots_.size());
    for (Spot& spot : spots_) {
      DirectMQMessage& m = out.emplace_back();
      m.Offset = spot.offset;
      if (spot.copy.empty()) {
        m.Message.text.assign(base_ + spot.begin, base_ + spot.end);
      } else {
        m.Message.text = std::move(spot.copy);
      }
    }
  } catch (const std::bad_alloc&) {
    out.resize(before);
    Reset(nullptr);
    return Failure(New("out of memory copying the messages of a fetch answer"));
  }
  Reset(nullptr);
  return Ok();
}

void ArrivingMessages::Reset(const char* base) {
  base_ = base;
  seen_ = 0;
  refused_ = false;
  in_list_ = false;
  list_ = next_ = 0;
  after_comma_ = false;
  retry_at_ = 0;
  open_ = {};
  spots_.clear();
  behind_ = 0;
}

// Copies the small messages that end kCopyLag bytes or more before `size`.
void ArrivingMessages::CopyBehind(size_t size) {
  if (refused_) return;
  for (; behind_ < spots_.size() && spots_[behind_].end + kCopyLag <= size; ++behind_) {
    Spot& spot = spots_[behind_];
    if (spot.copy.empty()) spot.copy.assign(base_ + spot.begin, base_ + spot.end);
  }
}

// The head up to the list's '[', once it is all in; refused when the answer
// does not start as MessagesArray wants.
bool ArrivingMessages::ReadHead(size_t size) {
  const char* p = base_;
  const char* const end = base_ + size;
  while (p < end && IsBlank(*p)) ++p;
  const size_t n = std::min(kOpen.size(), static_cast<size_t>(end - p));
  if (std::string_view(p, n) != kOpen.substr(0, n)) {
    refused_ = true;
    return false;
  }
  if (n < kOpen.size()) return false;
  p += n;
  while (p < end && IsBlank(*p)) ++p;
  if (p == end) return false;
  if (*p != '[') {
    refused_ = true;
    return false;
  }
  list_ = static_cast<size_t>(p - base_);
  next_ = list_ + 1;
  in_list_ = true;
  return true;
}

// Every entry of the first `size` bytes that a ',' follows: only then is it
// known to read as it will in the whole answer (each token it holds ends
// before the next token begins, and the list's closing ']' comes after it).
void ArrivingMessages::ReadSoFar(size_t size) {
  if (refused_ || (!in_list_ && !ReadHead(size)) || size < retry_at_) return;
  const char* const end = base_ + size;
  for (;;) {
    const char* p = base_ + next_;
    Spot m;
    bool read = ReadEntry(p, end, m) == Entry::kRead;
    jsonscan::Scanner s(p, end, kDepth);
    if (!read || !s.Take(',')) {
      if (refused_) return;
      // An entry cut inside its string resumes where the scan stopped; one
      // cut elsewhere is read again from its start, so only once it had
      // twice the bytes: each entry is read at most about twice over.
      retry_at_ = open_.value > next_ ? 0 : size + (size - next_);
      return;
    }
    if (m.end - m.begin >= kCopyEarly) m.copy.assign(base_ + m.begin, base_ + m.end);
    spots_.push_back(std::move(m));
    next_ = static_cast<size_t>(s.pos() - base_);
    after_comma_ = true;
    open_ = {};
  }
}

// The entry at p, {"offset":N,"message":V}, read as ReadHolderShape reads
// it, p moved past its '}'. A string message not closed before `end` is
// scanned from where the last try stopped.
ArrivingMessages::Entry ArrivingMessages::ReadEntry(const char*& p, const char* end, Spot& m) {
  jsonscan::Scanner s(p, end, kDepth);
  if (!s.Take('{') || !TakeName(s, "\"offset\"") || !s.Take(':')) return Entry::kShort;
  jsonscan::FieldKind kind;
  bool escaped = false;
  s.SkipSpace();
  const char* at = s.pos();
  if (!s.Value(2, &kind, &escaped) || kind != jsonscan::FieldKind::kNumber) return Entry::kShort;
  if (auto [num_end, ec] = std::from_chars(at, s.pos(), m.offset); ec != std::errc() || num_end != s.pos()) {
    return Entry::kShort;
  }
  if (!s.Take(',') || !TakeName(s, "\"message\"") || !s.Take(':')) return Entry::kShort;
  s.SkipSpace();
  at = s.pos();
  if (at < end && *at == '"') {
    const auto value = static_cast<size_t>(at - base_);
    const char* q = at + 1;
    if (open_.value == value) {
      if (open_.scanned > static_cast<size_t>(end - base_)) return Entry::kShort;
      q = base_ + open_.scanned;
    }
    const char* const from = q;
    bool closed = false;
    for (;;) {
      q = jsonscan::NextInString(q, end);
      if (q == end) break;
      if (*q == '"') {
        closed = true;
        break;
      }
      // A control character, or one escaped: the string is wrong, whatever
      // comes after.
      if (*q != '\\' || (end - q >= 2 && jsonscan::IsControl(q[1]))) {
        refused_ = true;
        return Entry::kShort;
      }
      if (end - q < 2) break;
      q += 2;
    }
    // Everything else the shape allows is ASCII by the grammar, so the list
    // is when every message is; each piece of a message is checked while
    // it is still in the cache.
    if (!jsonscan::IsASCII(from, q)) {
      refused_ = true;
      return Entry::kShort;
    }
    open_ = {value, static_cast<size_t>(q - base_)};
    if (!closed) return Entry::kShort;
    m.begin = value;
    m.end = static_cast<size_t>(q + 1 - base_);
    s.MoveTo(q + 1);
  } else {
    if (!s.Value(2, &kind, &escaped)) return Entry::kShort;
    if (!jsonscan::IsASCII(at, s.pos())) {
      refused_ = true;
      return Entry::kShort;
    }
    if (kind != jsonscan::FieldKind::kNull) {
      m.begin = static_cast<size_t>(at - base_);
      m.end = static_cast<size_t>(s.pos() - base_);
    }
  }
  if (!s.Take('}')) return Entry::kShort;
  p = s.pos();
  return Entry::kRead;
}

// The rest of the whole answer: the last entry and the list's end, read as
// ReadHolderShape reads them. False for anything it would refuse.
bool ArrivingMessages::ReadLast(std::string_view body) {
  const std::string_view list = MessagesArray(body);
  if (list.empty() || list.data() != base_ + list_) return false;
  const char* const end = list.data() + list.size() - 1;
  const char* p = base_ + next_;
  if (p > end) return false;
  if (!after_comma_) {
    jsonscan::Scanner s(p, end, kDepth);
    s.SkipSpace();
    if (s.pos() == end) return true;
  }
  for (;;) {
    Spot m;
    if (ReadEntry(p, end, m) != Entry::kRead) return false;
    spots_.push_back(std::move(m));
    open_ = {};
    jsonscan::Scanner s(p, end, kDepth);
    if (s.Take(',')) {
      p = s.pos();
      continue;
    }
    s.SkipSpace();
    return s.pos() == end;
  }
}
}  // namespace vivodareze::client::internal
