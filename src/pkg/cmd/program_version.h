// The program version a master records for its data center: the sync
// version with the build identifier added to its build metadata.
#pragma once

#include <string>
#include <string_view>

namespace vivodareze::cmd {

// "1.7.3" and build "abc" give "1.7.3+abc"; "v1.7.3-rc.1+x" gives
// "1.7.3-rc.1+x-abc". A text that is no semantic version (a development
// build's "dev", or none) gives "0.0.0-dev+<build>": still a version that
// every reader parses, and plainly not a release.
std::string ProgramVersionOf(std::string_view sync_version, std::string_view build);

}  // namespace vivodareze::cmd
