/*
 * Serves bytes from memory or from another reader, with look-ahead that consumes nothing. The
 * buffered reader keeps its unread bytes between begin_ and end_: Peek fills that window and Read
 * drains it. A source error that arrives together with buffered bytes waits in err_ until Read has
 * emptied the window.
 */
#include "trenbin/io.h"

#include <algorithm>
#include <cstring>

namespace vivodareze::trenbin {

IOResult BytesReader::Read(std::span<std::uint8_t> buf) {
  if (pos_ >= bytes_.size()) return {0, ErrEOF};
  const std::size_t n = std::min(buf.size(), bytes_.size() - pos_);
  if (n > 0) std::memcpy(buf.data(), bytes_.data() + pos_, n);
  pos_ += n;
  return {n, {}};
}

IOResult BytesReader::Peek(std::size_t n, std::span<const std::uint8_t>* out) {
  const std::size_t avail = bytes_.size() - pos_;
  const std::size_t k = std::min(n, avail);
  *out = bytes_.subspan(pos_, k);
  return {k, k < n ? ErrEOF : Error()};
}

IOResult BufferedReader::Read(std::span<std::uint8_t> buf) {
  if (begin_ == end_) {
    if (err_) return {0, err_};
    // Only an empty window may be bypassed; otherwise later bytes would overtake the buffered
    // ones.
    if (buf.size() >= buf_.size()) return in_.Read(buf);
    begin_ = end_ = 0;
    IOResult r = in_.Read(buf_);
    end_ = r.n;
    err_ = r.err;
    if (end_ == 0) return {0, err_};
  }
  const std::size_t n = std::min(buf.size(), end_ - begin_);
  std::memcpy(buf.data(), buf_.data() + begin_, n);
  begin_ += n;
  return {n, {}};
}

IOResult BufferedReader::Peek(std::size_t n, std::span<const std::uint8_t>* out) {
  n = std::min(n, buf_.size());
  // Sliding the unread bytes to the front makes room: with capacity 16, begin_ 10 and end_ 16, a
  // peek of 8 keeps 6 bytes and reads on from offset 6.
  if (end_ - begin_ < n && begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  while (end_ - begin_ < n && !err_) {
    IOResult r = in_.Read(std::span<std::uint8_t>(buf_.data() + end_, buf_.size() - end_));
    end_ += r.n;
    if (r.err) err_ = r.err;
    if (r.n == 0 && !r.err) break;  // a reader that delivers nothing: do not spin
  }
  const std::size_t k = std::min(n, end_ - begin_);
  *out = std::span<const std::uint8_t>(buf_.data() + begin_, k);
  return {k, k < n ? (err_ ? err_ : ErrEOF) : Error()};
}

}  // namespace vivodareze::trenbin
