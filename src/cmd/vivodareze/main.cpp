#include <cstdio>
#include <cstring>

#include "internal/version/version.h"

int main(int argc, char** argv) {
  using namespace vivodareze;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("Version %s, build %s\n", version::ProjectVersion().c_str(), version::ProjectBuild().c_str());
      return 0;
    }
  }
  std::fprintf(stderr, "Usage: vivodareze --version\n");
  return 1;
}
