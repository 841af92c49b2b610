// The server version text of the database ("3.11.4").
#pragma once

#include "platform/record/fields.h"

namespace vivodareze::sorveldb {

struct Version : record::TextType {
  using TextType::TextType;
};

}  // namespace vivodareze::sorveldb
