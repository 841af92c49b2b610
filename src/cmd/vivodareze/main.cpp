#include <memory>
#include <string>
#include <vector>

#include "cmd/vivodareze/program.h"
#include "platform/runtime/allocator.h"

int main(int argc, char** argv) {
  // What the allocator runs with is logged at start.
  (void)vivodareze::SetUpAllocator();
  auto program = vivodareze::cmd::vivodareze::NewProgram();
  return vivodareze::cmd::vivodareze::Main(*program, std::vector<std::string>(argv + 1, argv + argc));
}
