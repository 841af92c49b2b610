/*
 * Runs the cluster emulator as a child process and talks to its first coordinator over HTTP. Start
 * writes the secret to a temporary directory, forks and executes the program, then polls for the
 * endpoints file as the sign that it serves. Process ID and directory are stored in the object as
 * soon as they exist, so the destructor cleans up after a failed Start as well as a finished test.
 * Call depends on Start having found a coordinator and made the authorization header.
 */
#include "tasks/shard/testing/emulator_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "pkg/jwt/jwt.h"
#include "platform/httpclient/transport.h"
#include "platform/json/value.h"

namespace vivodareze::tasks::shard::testing {
namespace {

// A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits up to `limit` for the process to end; true once it has been reaped.
bool Reaped(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    // WNOHANG returns 0 at once while the child still runs. ECHILD means there is no such child
    // left to wait for, which counts as gone. The time is checked after this call, so even a limit
    // of 0 tries once.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

Result<std::unique_ptr<EmulatorProcess>> EmulatorProcess::Start(const EmulatorProcessOptions& options) {
  std::unique_ptr<EmulatorProcess> p(new EmulatorProcess());
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char dir_template[] = "/tmp/vz-emulator-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) return Failure(Errorf("mkdtemp: {}", std::strerror(errno)));
  p->dir_ = dir_template;
  const std::string secret_file = p->dir_ + "/jwt-secret";
  const std::string endpoints_file = p->dir_ + "/endpoints.json";
  {
    // Mode 0600 limits the file to its owner, and passing a path keeps the secret itself out of
    // the program's argument list.
    int fd = ::open(secret_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return Failure(Errorf("cannot write {}: {}", secret_file, std::strerror(errno)));
    bool ok = ::write(fd, options.jwt_secret.data(), options.jwt_secret.size()) ==
              static_cast<ssize_t>(options.jwt_secret.size());
    // close comes first in the condition, so the descriptor is closed even after a short write.
    ok = ::close(fd) == 0 && ok;
    if (!ok) return Failure(Errorf("cannot write {}", secret_file));
  }
  std::vector<std::string> args = {options.binary,
                                   "--agents=1",
                                   "--coordinators=1",
                                   fmt::format("--dbservers={}", options.dbservers),
                                   "--jwt-secret-file=" + secret_file,
                                   "--endpoints-file=" + endpoints_file};
  // The pointers lead into the strings of args, which must not change until execv. The list is
  // built before the fork, so the child has nothing to allocate; execv needs the null at the end.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return Failure(Errorf("fork: {}", std::strerror(errno)));
  if (pid == 0) {
    // The program dies with the process that started it, however that ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Covers a parent that died between fork and prctl, for which no signal would come: the child
    // then has another parent ID.
    if (getppid() != parent) _exit(127);
    int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      dup2(devnull, STDOUT_FILENO);
      dup2(devnull, STDERR_FILENO);
    }
    execv(argv[0], argv.data());
    // _exit skips the exit handlers and stream buffers copied from the parent. A binary that
    // cannot be executed shows up in the loop below as raw wait status 127 * 256 = 32512.
    _exit(127);
  }
  p->pid_ = pid;

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(endpoints_file)) {
    int status = 0;
    // Notices an early end within about 20 ms instead of after the full 30 s. The child is reaped
    // by this call, so pid_ is cleared to keep the destructor from signalling an ID the system may
    // have given to another process.
    if (waitpid(pid, &status, WNOHANG) == pid) {
      p->pid_ = -1;
      return Failure(Errorf("{} ended before it served (status {})", options.binary, status));
    }
    if (std::chrono::steady_clock::now() >= until) return Failure(Errorf("{} did not serve within 30 s", options.binary));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto endpoints = json::Parse(ReadFile(endpoints_file));
  if (!endpoints) return Failure(Wrap(endpoints.error(), "endpoints file"));
  if (const json::Value* list = endpoints->Find("coordinators")) {
    for (const auto& c : list->items()) p->coordinators_.push_back(c.string());
  }
  // Call uses coordinators_.front() without a check, so an empty list must fail here. A missing
  // "coordinators" entry ends up here too.
  if (p->coordinators_.empty()) return Failure(New("the emulator named no coordinator"));
  auto authorization = jwt::CreateSorveldJwtAuthorizationHeader(options.jwt_secret);
  if (!authorization) return Failure(authorization.error());
  p->authorization_ = *authorization;
  httpclient::TransportOptions t;
  t.tls = httpclient::TLSSettings{.insecure_skip_verify = true};
  auto transport = httpclient::Transport::New(std::move(t));
  if (!transport) return Failure(transport.error());
  p->transport_ = *transport;
  return p;
}

EmulatorProcess::~EmulatorProcess() {
  transport_.reset();
  // The test matters: kill with -1 would signal every process this one may reach.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Waits up to 10 s after SIGTERM and, if that fails, up to 10 s more after SIGKILL. Reaping
    // also keeps the child from staying behind as a zombie.
    if (!Reaped(pid_, std::chrono::seconds(10))) {
      kill(pid_, SIGKILL);
      (void)Reaped(pid_, std::chrono::seconds(10));
    }
  }
  // Comes after the program's end, so that it no longer uses the files. The error_code overload
  // reports a failed removal without throwing out of the destructor.
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

// Joins path to the coordinator's endpoint unchanged. An empty body is sent without a
// Content-Type, and redirects count as errors like any other status outside 200 to 299.
Result<std::string> EmulatorProcess::Call(const std::string& method, const std::string& path, std::string body) {
  httpclient::Request r;
  r.method = method;
  r.url = coordinators_.front() + path;
  r.headers.push_back({"Authorization", authorization_});
  if (!body.empty()) {
    r.headers.push_back({"Content-Type", "application/json"});
    r.body = std::make_shared<const std::string>(std::move(body));
  }
  r.options.timeout = std::chrono::minutes(2);
  auto answer = transport_->Do(Context::Background(), r);
  if (!answer) return Failure(answer.error());
  if (answer->status < 200 || answer->status >= 300) {
    // At most 512 bytes of the body go into the error text.
    return Failure(Errorf("{} {} answered {}: {}", method, path, answer->status, answer->body.substr(0, 512)));
  }
  return std::move(answer->body);
}

}  // namespace vivodareze::tasks::shard::testing
