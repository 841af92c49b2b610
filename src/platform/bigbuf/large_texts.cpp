#include "platform/bigbuf/large_texts.h"

#include <cstdlib>

namespace vivodareze::bigbuf {

Recycler& LargeTexts() {
  // Never destroyed: holders of shared texts may let go of them during the
  // process's exit. It is closed at exit instead, before the real clock
  // (made first, so gone after) can be destroyed.
  static Recycler* const recycler = [] {
    auto* r = new Recycler(RealClock());
    std::atexit([] { LargeTexts().Close(); });
    return r;
  }();
  return *recycler;
}

std::shared_ptr<const std::string> ShareRecycled(std::string text) {
  if (text.capacity() < LargeTexts().Limits().min_block) return std::make_shared<const std::string>(std::move(text));
  return std::shared_ptr<std::string>(new std::string(std::move(text)), [](std::string* held) {
    LargeTexts().Give(std::move(*held));
    delete held;
  });
}

}  // namespace vivodareze::bigbuf
