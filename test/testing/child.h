// A program started by a process test, with its standard output and error
// captured; it is killed (by its process ID) when the test lets go of it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vivodareze::testing {

// How long a test waits for a started program at most: generous, since a
// sanitizer build making keys (the create commands) took over 30 s while the
// whole suite ran on a loaded machine.
inline constexpr auto kLimit = std::chrono::seconds(120);

class Child {
 public:
  // Starts the binary; every VIVODAREZE_ and PPROF_ variable of the test's
  // environment is dropped and `env` added.
  Child(const std::string& binary, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env = {}, const std::string& cwd = "");
  // Kills the program unless it ended, and reaps it.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

  void Signal(int signo);

  // Reads what arrives within the time; false once the output has ended.
  bool ReadFor(int ms) { return Pump(ms); }

  // Waits until standard output holds the text; false after the limit.
  bool WaitForOutput(const std::string& text);

  // Waits for the exit and returns its status (-1 for a death by signal);
  // nothing after the limit.
  std::optional<int> Wait();

 private:
  // Reads what is there; false when both pipes are closed.
  bool Pump(int timeout_ms);

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  bool out_open_ = true, err_open_ = true;
  std::string out_, err_;
  std::optional<int> status_;
};

}  // namespace vivodareze::testing
