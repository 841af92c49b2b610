// The three body encoders of a request: JSON, the binary document format,
// and raw bytes of a given content type.
#pragma once

#include <memory>
#include <string>

#include "quorvex/connection.h"

namespace vivodareze::quorvex::http {

std::unique_ptr<BodyBuilder> NewJSONBodyBuilder();
std::unique_ptr<BodyBuilder> NewTrenBinBodyBuilder();
std::unique_ptr<BodyBuilder> NewBinaryBodyBuilder(std::string content_type);

// The JSON object holding the members of object and then those of merge, so
// that merge wins on equal names; members in name order.
Result<std::string> MergeObjectJSON(const Body& object, const Body& merge);

}  // namespace vivodareze::quorvex::http
