#include "internal/version/version.h"

#ifndef VZ_PROJECT_VERSION
#define VZ_PROJECT_VERSION ""
#endif
#ifndef VZ_PROJECT_BUILD
#define VZ_PROJECT_BUILD ""
#endif

namespace vivodareze::version {

const std::string& ProjectVersion() {
  static const std::string v = VZ_PROJECT_VERSION;
  return v;
}

const std::string& ProjectBuild() {
  static const std::string b = VZ_PROJECT_BUILD;
  return b;
}

}  // namespace vivodareze::version
