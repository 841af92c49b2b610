#include "quorvex/content_type.h"

#include <cstdio>
#include <cstdlib>

namespace vivodareze::quorvex {

std::string String(ContentType type) {
  switch (type) {
    case ContentType::kJSON: return "application/json";
    case ContentType::kTrenbin: return "application/x-trenbin";
  }
  // Only the two values above are ever stored; anything else is a
  // programming error.
  std::fprintf(stderr, "Unknown content type %d\n", static_cast<int>(type));
  std::abort();
}

}  // namespace vivodareze::quorvex
