// The threads this process runs now: what a test compares before and after
// it parks work, to show whether that work holds a thread while it waits.
#pragma once

#include <dirent.h>

#include <cstddef>

namespace vivodareze::runtime::testing {

inline std::size_t ThreadsOfThisProcess() {
  std::size_t n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
    closedir(dir);
  }
  return n;
}

}  // namespace vivodareze::runtime::testing
