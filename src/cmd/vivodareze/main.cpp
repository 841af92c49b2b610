#include <memory>
#include <string>
#include <vector>

#include "cmd/vivodareze/program.h"
#include "pkg/cmd/allocator_policy.h"
#include "platform/runtime/futex_hash.h"

int main(int argc, char** argv) {
  (void)vivodareze::cmd::StartWithAllocatorPolicy(argv);
  // A worker parks thousands of threads when it streams hundreds of shards.
  (void)vivodareze::UseGlobalFutexHash();
  auto program = vivodareze::cmd::vivodareze::NewProgram();
  return vivodareze::cmd::vivodareze::Main(*program, std::vector<std::string>(argv + 1, argv + argc));
}
