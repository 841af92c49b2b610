// The program's version and build texts, set when the program is built, and
// the sync version derived from them.
#pragma once

#include <string>
#include <string_view>

namespace vivodareze::internal::version {

// The project version ("0.1.0" unless the build sets another).
const std::string& ProjectVersion();
// The build text: the text the build was given (VZ_PROJECT_BUILD), else the
// short commit it was built from ("-dirty" with local changes), else
// "unknown"; never empty.
const std::string& ProjectBuild();

// The sync version of ProjectVersion().
std::string ExtractSyncVersion();

// The sync version of a version text: "" and "dev" stay as they are, as does a
// version without "+sync" (or one that is not a semantic version); otherwise
// the build metadata after "+", without a leading "sync" ("4.1.0+sync1.7.3"
// gives "1.7.3").
std::string ExtractSyncVersionFrom(std::string_view version);

}  // namespace vivodareze::internal::version
