#include "trenbin/stream.h"

#include <algorithm>
#include <limits>

#include "trenbin/format_internal.h"

namespace vivodareze::trenbin {
namespace {

// Bytes enough for the head and the longest length field.
constexpr std::size_t kMaxByteSizeBytes = 16;
// The buffer starts at most this far ahead of what the stream delivered and
// then doubles, so a lying size costs only the bytes that really arrive.
constexpr std::size_t kFirstReadChunk = 4 << 10;

// Reads until buf from `from` to `total` is filled; a lying size only costs
// the bytes that really arrive.
Error ReadRest(Reader& r, std::vector<std::uint8_t>& buf, std::uint64_t total) {
  if (total > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
    return CorruptValueError;
  }
  while (buf.size() < total) {
    const std::size_t have = buf.size();
    const std::size_t step = std::max(kFirstReadChunk, have);
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(total - have, step));
    buf.resize(have + want);
    std::size_t got = 0;
    while (got < want) {
      IOResult res = r.Read(std::span<std::uint8_t>(buf.data() + have + got, want - got));
      got += res.n;
      if (got == want) break;  // a read that fills the rest counts as success
      if (res.err) return res.err;
      if (res.n == 0) return New("failed to read bytes");
    }
  }
  return {};
}

Error ReadFull(Reader& r, std::uint8_t* p, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    IOResult res = r.Read(std::span<std::uint8_t>(p + got, n - got));
    got += res.n;
    if (got == n) return {};
    if (res.err) return res.err;
    if (res.n == 0) return New("failed to read 1 byte");
  }
  return {};
}

Result<OwnedSlice> FromPeekingReader(PeekingReader& r) {
  std::span<const std::uint8_t> head;
  IOResult peeked = r.Peek(kMaxByteSizeBytes, &head);
  if (head.empty()) {
    if (!peeked.err || peeked.err == ErrEOF) return OwnedSlice();
    return Failure(WithStackHook(peeked.err));
  }
  auto total = internal::DeclaredSize(head.data(), head.size());
  if (!total) {
    // The header itself was cut off by the stream's end.
    if (peeked.err && !internal::HeaderComplete(head.data(), head.size())) return Failure(WithStackHook(peeked.err));
    return Failure(WithStackHook(total.error()));
  }
  std::vector<std::uint8_t> buf;
  if (Error err = ReadRest(r, buf, *total)) return Failure(WithStackHook(err));
  return OwnedSlice(std::move(buf));
}

Result<OwnedSlice> FromPlainReader(Reader& r) {
  std::uint8_t h = 0;
  IOResult first = r.Read(std::span<std::uint8_t>(&h, 1));
  if (first.n == 0) {
    if (!first.err || CauseHook(first.err) == ErrEOF) return OwnedSlice();
    return Failure(WithStackHook(first.err));
  }
  std::vector<std::uint8_t> buf{h};
  std::uint64_t total = 0;
  if (const std::uint8_t fixed = FixedTypeLength(h); fixed != 0) {
    total = fixed;
  } else if (h == 0x13 || h == 0x14) {
    // Forward varint, one byte at a time; ten bytes hold any 64-bit size.
    while (true) {
      if (buf.size() > 11) return Failure(WithStackHook(CorruptValueError));
      std::uint8_t b = 0;
      if (Error err = ReadFull(r, &b, 1)) return Failure(WithStackHook(err));
      buf.push_back(b);
      if ((b & 0x80) == 0) break;
    }
    internal::ReadVarint(buf.data() + 1, buf.size() - 1, &total);
  } else {
    const bool compound = h >= 0x02 && h <= 0x12;
    const int n = compound ? WidthOfHead(h) : internal::LengthFieldBytes(h);
    if (!compound && n == 0) return Failure(WithStackHook(InternalError));
    buf.resize(1 + n);
    if (Error err = ReadFull(r, buf.data() + 1, n)) return Failure(WithStackHook(err));
    const std::uint64_t len = internal::ReadLE(buf.data() + 1, n);
    if (compound) {
      total = len;
    } else {
      const std::uint64_t extra = 1 + n;
      if (len > std::numeric_limits<std::uint64_t>::max() - extra) return Failure(WithStackHook(CorruptValueError));
      total = len + extra;
    }
  }
  // The prefix already read must fit in the size, and the size must pass the
  // same minimum as for a value in memory.
  auto declared = internal::DeclaredSize(buf.data(), buf.size());
  if (!declared || total < buf.size()) return Failure(WithStackHook(declared ? CorruptValueError : declared.error()));
  if (Error err = ReadRest(r, buf, total)) return Failure(WithStackHook(err));
  return OwnedSlice(std::move(buf));
}

}  // namespace

Result<OwnedSlice> SliceFromReader(Reader& r) {
  if (auto* peeking = dynamic_cast<PeekingReader*>(&r)) return FromPeekingReader(*peeking);
  return FromPlainReader(r);
}

}  // namespace vivodareze::trenbin
