// Minimal byte streams for the TrenBin readers and writers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/runtime/error.h"

namespace vivodareze::trenbin {

// How many bytes a read or write moved, and its failure (ErrEOF at the end
// of a stream). A read may return bytes and an error at once.
struct IOResult {
  std::size_t n = 0;
  Error err;
};

class Reader {
 public:
  virtual ~Reader() = default;
  virtual IOResult Read(std::span<std::uint8_t> buf) = 0;
};

// A stream whose next bytes can be looked at without consuming them.
class PeekingReader : public Reader {
 public:
  // Up to n next bytes (fewer, with the stream's error, near its end). The
  // view stays valid until the next call.
  virtual IOResult Peek(std::size_t n, std::span<const std::uint8_t>* out) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual IOResult Write(std::span<const std::uint8_t> bytes) = 0;
};

// Reads from bytes in memory (not copied: they must outlive the reader).
class BytesReader : public PeekingReader {
 public:
  explicit BytesReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  explicit BytesReader(std::string_view bytes)
      : bytes_(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()) {}
  IOResult Read(std::span<std::uint8_t> buf) override;
  IOResult Peek(std::size_t n, std::span<const std::uint8_t>* out) override;
  std::size_t offset() const { return pos_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Adds look-ahead to another reader.
class BufferedReader : public PeekingReader {
 public:
  // The capacity is at least 16 bytes, enough to show any value's header.
  explicit BufferedReader(Reader& in, std::size_t capacity = 4096) : in_(in), buf_(std::max<std::size_t>(capacity, 16)) {}
  IOResult Read(std::span<std::uint8_t> buf) override;
  IOResult Peek(std::size_t n, std::span<const std::uint8_t>* out) override;

 private:
  Reader& in_;
  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0, end_ = 0;
  Error err_;
};

// Appends everything written to a string.
class StringWriter : public Writer {
 public:
  explicit StringWriter(std::string* out) : out_(out) {}
  IOResult Write(std::span<const std::uint8_t> bytes) override {
    out_->append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {bytes.size(), {}};
  }
  std::string* target() const { return out_; }

 private:
  std::string* out_;
};

}  // namespace vivodareze::trenbin
