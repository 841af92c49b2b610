#include <memory>
#include <string>
#include <vector>

#include "cmd/vivodareze/program.h"
#include "pkg/cmd/allocator_policy.h"

int main(int argc, char** argv) {
  (void)vivodareze::cmd::StartWithAllocatorPolicy(argv);
  auto program = vivodareze::cmd::vivodareze::NewProgram();
  return vivodareze::cmd::vivodareze::Main(*program, std::vector<std::string>(argv + 1, argv + argc));
}
