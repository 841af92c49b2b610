// The program's version and build texts, set when the program is built.
#pragma once

#include <string>

namespace vivodareze::version {

// The project version ("0.1.0" unless the build sets another).
const std::string& ProjectVersion();
// The build text (a commit or a build number; empty in a development build).
const std::string& ProjectBuild();

}  // namespace vivodareze::version
