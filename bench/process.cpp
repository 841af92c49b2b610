/*
 * Reads the process's own CPU time and memory from getrusage and /proc, and lifts its limit of
 * open files.
 */
#include "bench/process.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace vivodareze::bench {

double ProcessCPUSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

int64_t ProcStatusField(std::string_view name) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  int64_t value = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    std::string_view l(line);
    // The colon must follow directly, so a name that is only the start of a longer field's name
    // does not match.
    if (l.starts_with(name) && l.size() > name.size() && l[name.size()] == ':') {
      // strtoll skips the blanks after the colon and stops before a unit such as "kB".
      value = std::strtoll(line + name.size() + 1, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return value;
}

size_t ResidentBytes() {
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    // The second number of statm is the resident size in pages: 3 pages of 4096 bytes give 12288.
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<size_t>(resident) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace vivodareze::bench
