#include <array>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

struct RunOutput {
  int status;
  std::string out;
};

RunOutput RunBinary(const std::string& args) {
  std::string cmd = std::string(VZ_BINARY) + " " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf;
  while (size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  int st = pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

TEST(Binary, PrintsVersion) {
  RunOutput r = RunBinary("--version");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Version ", 0), 0u) << r.out;
}

}  // namespace
