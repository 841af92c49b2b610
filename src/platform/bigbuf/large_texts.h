// The process's one recycler of large texts, on the real clock.
#pragma once

#include <memory>
#include <string>

#include "platform/bigbuf/recycler.h"

namespace vivodareze::bigbuf {

Recycler& LargeTexts();

// Shares the text as an immutable buffer whose block goes back to
// LargeTexts() when the last holder lets go (a small text is just freed).
std::shared_ptr<const std::string> ShareRecycled(std::string text);

}  // namespace vivodareze::bigbuf
