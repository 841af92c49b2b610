/*
 * Checks the tunables string built for the allocator policy and the restart that puts it in force.
 * The string is compared case by case. The restart needs a real process: one test spawns this same
 * program with a filter selecting only the child test, which restarts itself and writes its
 * process id, tunables and name to a report file. The parent waits with a time limit, then
 * compares the report with what it expects.
 */
#include "pkg/cmd/allocator_policy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vivodareze::cmd {
namespace {

// Spells out the defaults of AllocatorPolicy in the order AllocatorTunables appends them, so a
// changed default must be changed here too; 134217728 is 128 << 20.
constexpr std::string_view kPolicy =
    "glibc.malloc.mmap_max=0:glibc.malloc.trim_threshold=134217728:glibc.malloc.arena_max=2:"
    "glibc.malloc.tcache_count=256";

// The child process's test below, alone.
constexpr std::string_view kChildFilter = "--gtest_filter=AllocatorPolicyRestart.ChildReportsItsTunables";

TEST(AllocatorPolicy, TunablesSetTheWholePolicyUnlessTheOperatorTunedTheAllocator) {
  struct Case {
    const char* name;
    std::string tunables;
    AllocatorPolicy policy;
    std::optional<std::string> want;
  };
  // In the last case blocks stay mapped and both counts are 0, so only the threshold is written: 1
  // << 20 is 1048576.
  const Case cases[] = {
      {"none set", "", {}, std::string(kPolicy)},
      {"other tunables kept first", "glibc.pthread.rseq=0", {}, "glibc.pthread.rseq=0:" + std::string(kPolicy)},
      {"the operator's allocator choice stands", "glibc.malloc.arena_max=8", {}, std::nullopt},
      {"a restart's own tunables are not added again", std::string(kPolicy), {}, std::nullopt},
      {"glibc's own limits left alone",
       "",
       {.map_large_blocks = true, .trim_threshold = 1 << 20, .heaps = 0, .thread_cache_blocks = 0},
       "glibc.malloc.trim_threshold=1048576"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AllocatorTunables(c.tunables, c.policy), c.want) << c.name;
  }
}

// Run by the test below as a process of its own: restarts it with the
// policy's tunables, and the restarted process writes what it got.
TEST(AllocatorPolicyRestart, ChildReportsItsTunables) {
  // Only the parent test sets this variable, so an ordinary run of all tests skips here and does
  // not restart itself.
  const char* report = std::getenv("VZ_ALLOCATOR_REPORT");
  if (report == nullptr) GTEST_SKIP() << "run only as the child of RestartsTheProgramWithThePolicy";
  std::string filter(kChildFilter);
  // The restarted program gets these arguments, so the filter has to be repeated for it to reach
  // this test again.
  char* argv[] = {const_cast<char*>("allocator-child"), filter.data(), nullptr};
  // On the first pass this replaces the process and nothing below runs. On the second the tunables
  // are already set, so it returns and the report is written.
  RestartWithAllocatorTunables(argv);
  const char* got = std::getenv("GLIBC_TUNABLES");
  std::string name;
  std::getline(std::ifstream("/proc/self/comm"), name);
  std::ofstream(report) << getpid() << '\n' << (got != nullptr ? got : "(unset)") << '\n' << name << '\n';
}

TEST(AllocatorPolicyRestart, RestartsTheProgramWithThePolicy) {
  // The process id keeps runs at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("vz-allocator-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string report = (dir / "report").string();
  // The child's environment: no tunables, no sharding or report of this
  // run's own, and where to write.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    // An inherited allocator tunable would make the child keep it and never restart.
    if (v.starts_with("GLIBC_TUNABLES=") || v.starts_with("GTEST_")) continue;
    env.emplace_back(v);
  }
  env.push_back("VZ_ALLOCATOR_REPORT=" + report);
  std::vector<char*> envp;
  // The pointers refer into env's strings, so env must be complete by now; adding to it could move
  // them.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string filter(kChildFilter);
  char* argv[] = {const_cast<char*>("allocator-child"), filter.data(), nullptr};
  // Its own test run's output goes to a file, shown when it fails.
  const std::string output = (dir / "output").string();
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Has to follow the open above, since it copies the descriptor that standard output then has.
  posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  // Started through this link the child is first named "exe"; the restart by the program's own
  // path gives it the proper name that the report is checked for.
  const int spawned = posix_spawn(&pid, "/proc/self/exe", &files, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&files);
  ASSERT_EQ(spawned, 0);
  int status = 0;
  bool ended = false;
  // Polls every 10 ms instead of blocking, so a child that hangs or keeps restarting fails the
  // test after 60 seconds.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < until;) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ended) {
    kill(pid, SIGKILL);
    // Collects the killed child so that it does not stay behind as a zombie.
    waitpid(pid, &status, 0);
  }
  std::stringstream got, printed;
  got << std::ifstream(report).rdbuf();
  printed << std::ifstream(output).rdbuf();
  // Both files have been read by now, and removing them before the assertions cleans up even when
  // one fails.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(ended) << "the child did not end within 60 s:\n" << printed.str();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ":\n" << printed.str();
  // The same process, restarted once, with the policy's tunables, under
  // the program's own name.
  std::string self;
  std::getline(std::ifstream("/proc/self/comm"), self);
  // A restart by exec keeps the process id, so the id that posix_spawn gave must be the one
  // reported.
  EXPECT_EQ(got.str(), std::to_string(pid) + "\n" + std::string(kPolicy) + "\n" + self + "\n");
}

}  // namespace
}  // namespace vivodareze::cmd
