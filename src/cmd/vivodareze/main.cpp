#include <memory>
#include <string>
#include <vector>

#include "cmd/vivodareze/program.h"

int main(int argc, char** argv) {
  auto program = vivodareze::program::NewProgram();
  return vivodareze::program::Main(*program, std::vector<std::string>(argv + 1, argv + argc));
}
