#include "pkg/sysinfo/sysinfo.h"

#include <sys/sysinfo.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace vivodareze::sysinfo {

Result<uint64_t> GetMemoryInfo() {
  struct ::sysinfo info {};
  if (::sysinfo(&info) != 0) return Failure(Errorf("sysinfo failed: {}", std::strerror(errno)));
  // totalram counts units of mem_unit bytes; the product can pass 64 bits
  // only on machines that do not exist, but saturate rather than wrap.
  uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
  uint64_t total = info.totalram;
  if (total > std::numeric_limits<uint64_t>::max() / unit) return std::numeric_limits<uint64_t>::max();
  return total * unit;
}

}  // namespace vivodareze::sysinfo
