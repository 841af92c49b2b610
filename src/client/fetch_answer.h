// Reading a direct-queue fetch answer, {"messages":[{"offset":N,"message":V},
// ...]}: each message is handed over as the bytes received (its JSON text,
// not decoded), a null message as an empty one.
//
// ReadDirectMQMessages reads a whole answer. ArrivingMessages reads the same
// answer while it arrives (httpclient::Transport::DoArriving), so that when
// its last byte comes only the tail is left to read; it accepts exactly what
// ReadDirectMQMessages accepts, with the same messages and error texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/internal_records.h"
#include "platform/runtime/error.h"

namespace vivodareze::client::internal {

// Reads a whole fetch answer into `out`. `readable` bytes from body.data()
// may be read (the buffer's spare room past the body): every message, the
// last one included, is read where it stands. A fault is a clear error and
// leaves `out` with what it held before.
Result<void> ReadDirectMQMessages(std::string_view body, size_t readable, std::vector<DirectMQMessage>& out);

// One fetch answer read while it arrives. The answer in the holder's shape
// (the usual one) is read in one pass: each view reads the messages complete
// in it and keeps its place, inside a long string too, so that a message of
// megabytes is not scanned again at each view (any other value cut by a
// view is read again only once the answer doubled past its start). While
// the answer arrives, the small messages of its last kCopyLag bytes are
// kept as where they lie and copied out by Finish: a burst of small
// allocations on the reading thread at the answer's end would contend with
// the transport's thread, which frees the transfer set up on this thread
// just then. Messages further back, and large ones (kCopyEarly and more) as
// soon as they are complete, are copied while the rest arrives, so that
// little copying is left once the last byte came. Finish hands the
// messages out only once the whole answer was read and found good. An
// answer in any other shape, one the one-pass reader refuses, or one never
// seen while it arrived is read whole by ReadDirectMQMessages.
class ArrivingMessages {
 public:
  static constexpr size_t kCopyEarly = size_t{64} << 10;
  static constexpr size_t kCopyLag = size_t{256} << 10;

  // The body received so far: each view starts at the body's first byte
  // and extends the one before it; an empty view starts a new answer.
  // Never throws: out of memory, it leaves the answer to Finish.
  void Arrived(std::string_view so_far) noexcept;

  // The whole answer, with ReadDirectMQMessages' `readable`: reads what is
  // left and hands every message to `out`, or fails as ReadDirectMQMessages
  // does. Starts the reader over for another answer.
  Result<void> Finish(std::string_view body, size_t readable, std::vector<DirectMQMessage>& out);

  // The messages read so far and not yet handed out.
  size_t read_so_far() const { return spots_.size(); }

 private:
  // Where the message whose text is a string not yet closed stands: its
  // scan resumes there rather than at the string's start.
  struct OpenString {
    size_t value = 0;    // offset of its opening quote; 0: none
    size_t scanned = 0;  // offset up to which it was scanned and checked
  };
  enum class Entry { kRead, kShort };
  // A message read: its offset and its text's bytes in the body (none for
  // a null message); a large one's copy already made.
  struct Spot {
    int64_t offset = 0;
    size_t begin = 0;
    size_t end = 0;
    std::string copy;
  };

  void Reset(const char* base);
  void ReadSoFar(size_t size);
  void CopyBehind(size_t size);
  bool ReadHead(size_t size);
  Entry ReadEntry(const char*& p, const char* end, Spot& m);
  bool ReadLast(std::string_view body);

  const char* base_ = nullptr;  // the body's first byte; null before the first view
  size_t seen_ = 0;             // bytes seen so far
  bool refused_ = false;        // not the holder's shape (or out of memory): read whole at the end
  bool in_list_ = false;        // the head up to the list's '[' was read
  size_t list_ = 0;             // offset of the list's '['
  size_t next_ = 0;             // offset where the next entry (or the list's end) starts
  bool after_comma_ = false;    // next_ follows a ',' (an entry must come)
  size_t retry_at_ = 0;         // an entry that failed is tried again once the body is this long
  OpenString open_;
  std::vector<Spot> spots_;
  size_t behind_ = 0;  // spots_ before this one were copied (or need no copy)
};

}  // namespace vivodareze::client::internal
