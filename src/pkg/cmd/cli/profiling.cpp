/*
 * Wraps one execution of the root command in optional profiling. The CPU profiler starts before
 * the command, and a failure there returns early without running it. Once the command returns,
 * whether it succeeded or not, the heap report is written and then the CPU profiler is stopped.
 */
#include "pkg/cmd/cli/profiling.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <malloc.h>

#ifdef VZ_HAVE_GPERFTOOLS
#include <gperftools/profiler.h>
#endif

namespace vivodareze::cmd::cli {

namespace {

Error FileError(const char* call, int code) { return MakeError<SyscallError>(call, MakeError<SystemError>(code)); }

// Starts the CPU profiler writing into the file.
Error StartCPUProfile(const std::string& file_name) {
#ifdef VZ_HAVE_GPERFTOOLS
  // The profiler reports nothing more than failure (it cannot open the file,
  // or a profile is already running).
  if (ProfilerStart(file_name.c_str()) == 0) return New("the profiler refused to start");
  return Error();
#else
  (void)file_name;
  return New("this build has no CPU profiler (it needs libgoogle-perftools-dev when built)");
#endif
}

void StopCPUProfile() {
#ifdef VZ_HAVE_GPERFTOOLS
  ProfilerStop();
#endif
}

}  // namespace

Result<void> ProfileMemory(const std::string& file_name) {
  if (file_name.empty()) return Ok();
  FILE* f = std::fopen(file_name.c_str(), "w");
  if (f == nullptr) {
    return Failure(Wrapf(FileError("open", errno), "could not create memory profile filename {}", file_name));
  }
  // The C library's report of the heap as it is now.
  if (::malloc_info(0, f) != 0) {
    // Saved first because fclose may overwrite errno.
    int e = errno;
    std::fclose(f);
    return Failure(Wrapf(FileError("malloc_info", e), "could not write memory profile for filename {}", file_name));
  }
  // Buffered output may reach the file only on closing, so a write error such as a full disk can
  // first show here.
  if (std::fclose(f) != 0) {
    return Failure(Wrapf(FileError("close", errno), "could not write memory profile for filename {}", file_name));
  }
  return Ok();
}

Result<void> RunCommandWithProfile(Command& root, const log::Logger& logger, const std::vector<std::string>& args) {
  bool cpu_profiling = false;
  if (const char* cpu_file = std::getenv("PPROF_CPU_FILENAME"); cpu_file != nullptr && *cpu_file != '\0') {
    // Opened and closed again just to create the file and get a precise errno, since the
    // profiler's own start reports only failure. A build without the profiler still leaves an
    // empty file here before returning its error.
    FILE* f = std::fopen(cpu_file, "w");
    if (f == nullptr) {
      int e = errno;
      std::printf("could not create CPU profile filename %s: %s\n", cpu_file, std::strerror(e));
      std::fflush(stdout);
      return Failure(Wrapf(FileError("open", e), "could not create CPU profile filename {}", cpu_file));
    }
    std::fclose(f);
    if (Error err = StartCPUProfile(cpu_file)) {
      std::printf("could not start CPU profile: %s\n", err.Text().c_str());
      std::fflush(stdout);
      return Failure(Wrap(err, "could not start CPU profile"));
    }
    cpu_profiling = true;
  }

  auto result = root.Execute(args);

  const char* memory_file = std::getenv("PPROF_MEMORY_FILENAME");
  // An unset variable becomes the empty name, for which ProfileMemory does nothing and succeeds.
  auto memory = ProfileMemory(memory_file == nullptr ? "" : memory_file);
  if (!memory) logger.Warn().Err(memory.error()).Msg("profileMemory failed");
  if (cpu_profiling) StopCPUProfile();

  // The command's own error wins; a failed heap report is then visible only as the warning above.
  if (!result) return result;
  return memory;
}

}  // namespace vivodareze::cmd::cli
