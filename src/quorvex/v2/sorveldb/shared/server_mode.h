// The mode a database server reports and accepts.
#pragma once

#include "platform/record/fields.h"

namespace vivodareze::quorvex::v2::sorveldb::shared {

struct ServerMode : record::TextType {
  using TextType::TextType;
};

inline const ServerMode ServerModeDefault{"default"};
inline const ServerMode ServerModeReadOnly{"readonly"};

}  // namespace vivodareze::quorvex::v2::sorveldb::shared
