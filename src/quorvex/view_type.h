// The kind of a view: "sorvelsearch" (a search view linking collections) or
// "search-alias" (a view over inverted indexes); other texts the server
// names pass through unchanged.
#pragma once

#include "platform/record/fields.h"

namespace vivodareze::quorvex {

struct ViewType : record::TextType {
  using TextType::TextType;
};

inline const ViewType ViewTypeSorvelSearch{"sorvelsearch"};
inline const ViewType ViewTypeSorvelSearchAlias{"search-alias"};

}  // namespace vivodareze::quorvex
