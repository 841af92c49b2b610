/*
 * Forks a child that opens the connections one after another and reports through a pipe: one byte
 * once all of them stand, or end of file when it exits early. The constructor blocks on that pipe,
 * so the connections are in place when it returns with ok() true. Killing the child in the
 * destructor closes them.
 */
#include "platform/http/testing/idle_clients.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vivodareze::http::testing {

IdleClients::IdleClients(uint16_t port, size_t n, std::string prefix, std::string source) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1) return;
  int ready[2];
  if (::pipe(ready) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only system calls from here: the parent's other threads are not here.
    ::close(ready[0]);
    for (size_t i = 0; i < n; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
          ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
          (!prefix.empty() && ::send(fd, prefix.data(), prefix.size(), MSG_NOSIGNAL) !=
                                  static_cast<ssize_t>(prefix.size()))) {
        ::_exit(1);
      }
    }
    char done = 1;
    (void)!::write(ready[1], &done, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  // The parent's write end has to be closed by now, or a child that exits early would leave this
  // read waiting forever.
  char c = 0;
  ok_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
}

IdleClients::~IdleClients() {
  // The check matters: kill with -1, the value left when the constructor gave up early, would
  // signal every process it may reach.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

size_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return static_cast<size_t>(limit.rlim_cur);
}

}  // namespace vivodareze::http::testing
