// The encodings a connection speaks and the storage-engine name.
#pragma once

#include <string>

#include "platform/record/fields.h"

namespace vivodareze::quorvex {

enum class ContentType : int {
  kJSON = 0,
  kTrenbin = 1,
};

// "application/json" or "application/x-trenbin". Only those two values are
// ever made; any other aborts ("Unknown content type %d").
std::string String(ContentType type);

struct EngineType : record::TextType {
  using TextType::TextType;
};

}  // namespace vivodareze::quorvex
