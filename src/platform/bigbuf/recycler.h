// Keeps the blocks of large texts after their use, for the next large text.
//
// A large message's texts (the sender's whole text, its pieces, the
// receiver's joined text) are tens of MiB each, made and let go once per
// message. Freed into the heap, such a block is soon nibbled by small
// allocations and the next text of its size no longer fits there, so the
// heap grows by a fresh block whose every page is touched for the first time
// (on some machines ~11 us a page, more than all the work done with it).
// Kept here instead, a block goes whole to the next text that fits. What is
// kept is bounded, and given back to the system once nothing asked for it
// for a while, so an idle process does not sit on it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/runtime/clock.h"

namespace vivodareze::bigbuf {

struct RecyclerLimits {
  // Texts of a smaller capacity are neither kept nor served from here.
  size_t min_block = size_t{8} << 20;
  // At most this many bytes of capacity are kept; a block that would go past
  // it pushes out the blocks kept longest.
  size_t max_bytes = size_t{160} << 20;
  // Blocks kept this long without being asked for are given back.
  Duration idle = std::chrono::seconds(10);
};

class Recycler {
 public:
  explicit Recycler(Clock& clock, RecyclerLimits limits = {});
  ~Recycler();
  Recycler(const Recycler&) = delete;
  Recycler& operator=(const Recycler&) = delete;

  // An empty text with room for at least `capacity` bytes: from the smallest
  // kept block that is large enough, else newly reserved (rounded up to
  // 64 KiB, so that texts a few bytes longer fit it later). Throws what
  // reserving throws (std::bad_alloc). Texts of a few sizes that follow one
  // another (a body, its pieces, the body joined from its escaped pieces)
  // settle on blocks of the larger sizes after a message or two.
  std::string Take(size_t capacity);
  // Keeps the text's block (its content dropped) when it is large enough and
  // not larger than all that may be kept; else the text is just freed.
  void Give(std::string&& text) noexcept;

  // Gives back every kept block and keeps none from now on (Give only frees,
  // no timer is started again): for the process's exit, when the clock may
  // be gone before the last holders of texts let go of them.
  void Close();

  const RecyclerLimits& Limits() const;
  size_t HeldBytes() const;
  size_t HeldBlocks() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vivodareze::bigbuf
