#include <memory>
#include <string>
#include <vector>

#include "cmd/vivodareze/program.h"

int main(int argc, char** argv) {
  auto program = vivodareze::cmd::vivodareze::NewProgram();
  return vivodareze::cmd::vivodareze::Main(*program, std::vector<std::string>(argv + 1, argv + argc));
}
