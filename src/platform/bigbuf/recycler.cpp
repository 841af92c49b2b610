#include "platform/bigbuf/recycler.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace vivodareze::bigbuf {

namespace {

struct Kept {
  std::string text;
  Time since;
};

// Hands the whole pages of the block back to the system before the block
// is freed: freed into the heap they would stay resident (the allocator
// returns only the top of its heap), and an idle process is to let go of
// them. The allocator's own bookkeeping lies before the block and in its
// first bytes, which it writes after the free; a page read again is zero.
void ReleasePages(std::string& text) {
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<uintptr_t>(text.data());
  const uintptr_t end = begin + text.capacity();
  const uintptr_t first = (begin + page - 1) / page * page;
  const uintptr_t last = end / page * page;
  if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

// A new block's capacity rounded up to 64 KiB: texts that differ by a few
// bytes (a message's counter that gained a digit) fit each other's blocks.
// Pages past what a text writes are never touched and cost no memory.
size_t Rounded(size_t capacity) {
  constexpr size_t kStep = size_t{64} << 10;
  return capacity > SIZE_MAX - kStep ? capacity : (capacity + kStep - 1) / kStep * kStep;
}

}  // namespace

struct Recycler::State : std::enable_shared_from_this<Recycler::State> {
  State(Clock& c, RecyclerLimits l) : clock(c), limits(l) {
    if (limits.idle <= Duration::zero()) limits.idle = std::chrono::milliseconds(1);
  }

  Clock& clock;
  RecyclerLimits limits;
  mutable std::mutex mu;
  std::vector<Kept> kept;  // in the order given
  size_t held = 0;
  bool armed = false;
  bool closed = false;
  std::unique_ptr<TimerHandle> timer;

  // Starts the idle timer for `delay` (the caller marked it armed). Called
  // without mu: the clock may call back at once. A timer that cannot be
  // started leaves the blocks to the next Give's.
  void Arm(Duration delay) noexcept {
    try {
      std::weak_ptr<State> weak = weak_from_this();
      auto handle = clock.AfterFunc(delay, [weak] {
        if (auto self = weak.lock()) self->Expire();
      });
      std::lock_guard lock(mu);
      timer = std::move(handle);
    } catch (...) {
      std::lock_guard lock(mu);
      armed = false;
    }
  }

  // Gives back the blocks idle past the limit; arms again for the rest.
  void Expire() noexcept {
    std::vector<Kept> old;
    std::optional<Duration> next;
    {
      std::lock_guard lock(mu);
      armed = false;
      try {
        old.reserve(kept.size());
      } catch (...) {
        return;  // the next Give arms again
      }
      const Time now = clock.Now();
      auto stale = std::stable_partition(kept.begin(), kept.end(),
                                         [&](const Kept& k) { return now - k.since < limits.idle; });
      for (auto it = stale; it != kept.end(); ++it) {
        held -= it->text.capacity();
        old.push_back(std::move(*it));
      }
      kept.erase(stale, kept.end());
      if (!kept.empty() && !closed) {
        Time oldest = kept.front().since;
        for (const Kept& k : kept) oldest = std::min(oldest, k.since);
        next = std::max<Duration>(oldest + limits.idle - now, std::chrono::milliseconds(1));
        armed = true;
      }
    }
    for (Kept& k : old) ReleasePages(k.text);
    old.clear();
    if (next) Arm(*next);
  }
};

Recycler::Recycler(Clock& clock, RecyclerLimits limits) : state_(std::make_shared<State>(clock, limits)) {}

Recycler::~Recycler() {
  std::unique_ptr<TimerHandle> timer;
  {
    std::lock_guard lock(state_->mu);
    timer = std::move(state_->timer);
  }
  if (timer) timer->Stop();
}

std::string Recycler::Take(size_t capacity) {
  std::string text;
  if (capacity < state_->limits.min_block) {
    text.reserve(capacity);
    return text;
  }
  {
    std::lock_guard lock(state_->mu);
    auto& kept = state_->kept;
    auto best = kept.end();
    for (auto it = kept.begin(); it != kept.end(); ++it) {
      if (it->text.capacity() >= capacity && (best == kept.end() || it->text.capacity() < best->text.capacity())) {
        best = it;
      }
    }
    if (best != kept.end()) {
      text = std::move(best->text);
      state_->held -= text.capacity();
      kept.erase(best);
      return text;
    }
  }
  text.reserve(Rounded(capacity));
  return text;
}

void Recycler::Give(std::string&& given) noexcept {
  // Taken over whatever happens: the caller's text is empty afterwards.
  std::string text = std::move(given);
  const size_t capacity = text.capacity();
  const RecyclerLimits& limits = state_->limits;
  if (capacity < limits.min_block || capacity > limits.max_bytes) return;
  text.clear();
  std::vector<Kept> pushed_out;
  bool arm = false;
  try {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    auto& kept = state_->kept;
    size_t drop = 0;
    size_t held = state_->held;
    while (drop < kept.size() && held + capacity > limits.max_bytes) held -= kept[drop++].text.capacity();
    // Everything that may fail comes first: on failure nothing has moved
    // and the text is only freed.
    pushed_out.reserve(drop);
    kept.reserve(kept.size() - drop + 1);
    std::move(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(drop), std::back_inserter(pushed_out));
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(drop));
    kept.push_back(Kept{std::move(text), state_->clock.Now()});
    state_->held = held + capacity;
    arm = !state_->armed;
    state_->armed = true;
  } catch (...) {
    return;
  }
  // The blocks pushed out are freed here, outside the lock.
  pushed_out.clear();
  if (arm) state_->Arm(limits.idle);
}

void Recycler::Close() {
  std::vector<Kept> old;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    old = std::move(state_->kept);
    state_->kept.clear();
    state_->held = 0;
  }
  for (Kept& k : old) ReleasePages(k.text);
}

const RecyclerLimits& Recycler::Limits() const { return state_->limits; }

size_t Recycler::HeldBytes() const {
  std::lock_guard lock(state_->mu);
  return state_->held;
}

size_t Recycler::HeldBlocks() const {
  std::lock_guard lock(state_->mu);
  return state_->kept.size();
}

}  // namespace vivodareze::bigbuf
