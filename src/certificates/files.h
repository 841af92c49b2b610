// Reading whole files and writing files that hold secrets.
#pragma once

#include <string>
#include <string_view>

#include "platform/runtime/error.h"

namespace vivodareze::certificates {

// The whole content of a file; errors read "open <path>: <reason>" or
// "read <path>: <reason>".
Result<std::string> ReadFile(const std::string& path);

// Writes `content` to `path` so that only the owner may read it: a new file
// is created with mode 0600, and an existing file is first narrowed to 0600
// and only then truncated and overwritten. When the mode cannot be narrowed
// the file is left as it was and an error is returned.
Result<void> WriteSecretFile(const std::string& path, std::string_view content);

}  // namespace vivodareze::certificates
