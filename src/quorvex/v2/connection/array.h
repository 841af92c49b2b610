// A JSON array read element by element: from a reply member kept as text, or
// straight from a streamed reply body, in which case only the element being
// read and one piece of the body are held in memory.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/runtime/error.h"
#include "quorvex/v2/connection/decoder.h"
#include "quorvex/v2/connection/scanner.h"

namespace vivodareze::quorvex::v2::connection {

// Reads, serialised by its own lock, so several tasks may share one array.
class Array {
 public:
  // The next piece of a streamed body; ErrEOF at its end.
  using Source = std::function<Result<std::string>()>;

  // Keeps a private copy of the array's text and reads the opening bracket;
  // a failure (an empty text, say) keeps the earlier state.
  Result<void> UnmarshalJSON(std::string_view text);
  // Reads the array from a stream, up to its opening bracket.
  Result<void> FromStream(Source source);

  // Whether another element follows: the next non-blank character is neither
  // "]" nor "}" and no read failed.
  bool More();
  // The failure that ended reading (a broken stream, a bound passed), which
  // More answers as "no more"; empty when none.
  Error Err() {
    std::lock_guard lock(mu_);
    return err_;
  }
  // Decodes the next element into the target.
  Result<void> Unmarshal(const Target& target);
  // The next element's JSON text, exactly as it came.
  Result<std::string> NextRaw();
  // Elements longer than this many bytes fail the read as soon as the bound
  // is passed, so one endless element cannot fill the memory. Zero: no bound.
  void SetMaxElementBytes(size_t n) {
    std::lock_guard lock(mu_);
    max_element_ = n;
  }
  // The most text the array has held at once (its memory bound in use).
  size_t PeakBufferBytes() {
    std::lock_guard lock(mu_);
    return peak_;
  }

 private:
  // Reads one more piece of the stream; false at its end or on failure.
  bool FillLocked();
  // Skips blanks and separators; false when the input ended.
  bool SkipLocked();
  Result<void> OpenLocked();
  Result<std::string> NextRawLocked();

  std::mutex mu_;
  Source source_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = true;
  Error err_;
  size_t peak_ = 0;
  size_t max_element_ = 0;
};

}  // namespace vivodareze::quorvex::v2::connection
