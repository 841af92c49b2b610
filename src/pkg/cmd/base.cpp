/*
 * Guards one run of a command with a process-ID lock file and a signal handler. BindCommand
 * registers the flag and wraps the run; once parsing has filled in the path, PreRun takes the
 * lock, starts the handler and returns a context with its cancel function. The lock is released
 * from the wrapped run, from that cancel and from TerminateProgram, and RemoveLockFile does
 * nothing when the release call reports that no lock was held. The callbacks capture this object,
 * so it must outlive the run.
 */
#include "pkg/cmd/base.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "internal/version/version.h"
#include "pkg/cmd/process_lock.h"
#include "platform/runtime/allocator.h"

namespace vivodareze::cmd {

const Error ErrInvalidPIDFile = Sentinel("invalid PID file");

namespace {

std::string_view Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// The arguments as a quoted list: ["a" "b"].
std::string QuoteList(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += " ";
    out += "\"";
    // Quotes and backslashes inside an argument are escaped, so a"b is listed as "a\"b" and the
    // borders between arguments stay clear.
    for (char c : args[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += "\"";
  }
  return out + "]";
}

}  // namespace

BaseCommand::BaseCommand(std::string project_name, const cli::ProcessLogging& logging)
    : project_name_(std::move(project_name)), logging_(logging) {}

BaseCommand::~BaseCommand() = default;

void BaseCommand::BindCommand(cli::Command& cmd) {
  cmd.WrapRun([this](cli::Command::RunFunc next) -> cli::Command::RunFunc {
    return [this, next = std::move(next)](cli::Command& c, const std::vector<std::string>& args) -> Result<void> {
      // The result is kept while the lock is released, so the caller gets the run's own outcome.
      // An empty next counts as success. A run set after binding would replace this wrapper and
      // lose its release.
      auto result = next ? next(c, args) : Ok();
      RemoveLockFile();
      return result;
    };
  });
  cmd.Flags().String("pid-file", &pid_file_, "", "File with the PID of running process");
}

void BaseCommand::LogProgramInfo(const std::string& instance_name) {
  Log().Info().Msgf("Starting {} {} version {}, build {}", project_name_, instance_name, internal::version::ProjectVersion(),
                    internal::version::ProjectBuild());
  if (!AllocatorInForce().empty()) Log().Info().Msgf("Memory allocator: {}", AllocatorInForce());
}

RunContext BaseCommand::PreRun(const std::vector<std::string>& args) {
  if (!args.empty()) {
    Log().Fatal().Msgf("Expected no arguments, got {}", QuoteList(args));
  }
  // The lock comes before the signal handler, so a process that is refused here never starts one.
  if (Error err = TryLockProcessIDFile()) {
    Log().Fatal().Err(err).Msgf("Can not run process: {}", program_invocation_name);
  }
  RunContext run = WithInterruptionSignalCtx();
  return RunContext{run.ctx, [this, cancel = run.cancel] {
                      cancel();
                      RemoveLockFile();
                    }};
}

RunContext BaseCommand::WithInterruptionSignalCtx() {
  CancelContext cc = WithCancel(Context::Background());
  auto handler = std::make_unique<cli::SignalHandler>();
  handler->CancelFn = [cancel = cc.cancel] { cancel(); };
  handler->OnTerminationFunc = [this] { TerminateProgram(); };
  if (auto r = handler->Start(); !r) {
    Log().Fatal().Err(r.error()).Msg("Can not handle signals");
  }
  // The member keeps the handler alive after this method returns; a further call replaces and
  // destroys the earlier handler.
  signal_handler_ = std::move(handler);
  return RunContext{cc.ctx, [cancel = cc.cancel] { cancel(); }};
}

Result<int> BaseCommand::ReadPIDFile() const {
  int fd = ::open(pid_file_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failure(MakeError<SyscallError>("open " + pid_file_, MakeError<SystemError>(errno)));
  char buf[16];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  // A full buffer may hold a cut-off text, so at most 15 bytes are accepted. An empty file and a
  // failed read count as invalid too.
  if (n <= 0 || n == static_cast<ssize_t>(sizeof buf)) return Failure(ErrInvalidPIDFile);
  std::string_view text = Trim(std::string_view(buf, static_cast<size_t>(n)));
  // from_chars accepts no leading plus sign, so one is dropped: "+42\n" is trimmed to "+42" and
  // parses as 42. The end check below refuses leftovers, as in "42x".
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int pid = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return Failure(ErrInvalidPIDFile);
  return pid;
}

Error BaseCommand::TryLockProcessIDFile() {
  Result<int> old_pid = Failure(Error());
  // Read before the lock call, so that the value is what an earlier process left in the file.
  if (!pid_file_.empty()) old_pid = ReadPIDFile();
  if (Error err = cmd::TryLockProcessIDFile(pid_file_)) return err;
  if (pid_file_.empty()) return Error();
  // The lock was obtained, so an old PID is only worth a warning. A missing file (ENOENT) is the
  // ordinary start and stays silent.
  if (old_pid) {
    Log().Warn().Msgf("The lockfile existed for the stale process with PID {}", *old_pid);
  } else if (old_pid.error() == ErrInvalidPIDFile) {
    Log().Warn().Msg("The lockfile existed for the stale process");
  } else if (auto* sys = As<SystemError>(old_pid.error()); sys == nullptr || sys->code() != ENOENT) {
    Log().Warn().Err(old_pid.error()).Msgf("Can not process the lockfile: {}", pid_file_);
  }
  return Error();
}

void BaseCommand::RemoveLockFile() {
  ProcessIDFileRelease release = ReleaseProcessIDFile();
  if (!release.held) return;
  if (release.remove_error) {
    Log().Info().Err(release.remove_error).Msgf("can not remove the file: {}", pid_file_);
  }
  if (release.close_error) {
    Log().Info().Err(release.close_error).Msgf("can not unlock the file: {}", pid_file_);
  }
}

void BaseCommand::TerminateProgram() {
  RemoveLockFile();
  // _Exit runs no atexit handlers or static destructors and may leave stdio buffers unwritten, so
  // both streams are flushed by hand.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace vivodareze::cmd
