// Held long polls on bare sockets: one thread holds and answers, one thread
// sends, each over one epoll set, with the same texts an HTTP exchange of a
// fetch that found nothing would carry.
#include "bench/held_poll.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <queue>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bench/loopback.h"
#include "bench/process.h"

namespace vivodareze::bench {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The blank line that ends the headers; the requests carry no body, so it ends the whole request.
constexpr std::string_view kRequestEnd = "\r\n\r\n";
// Poll recognises a complete answer by this text's length alone, and Content-Length has to match
// the two bytes of the body.
constexpr std::string_view kAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: Thu, 01 Jan 2026 00:00:00 GMT\r\n"
    "Content-Length: 2\r\n\r\n{}";

// Describes errno as it stands at the call, so anything that changes errno in between changes the
// text.
Error SystemFailure(std::string_view what) { return vivodareze::New(fmt::format("{}: {}", what, std::strerror(errno))); }

// Closes what it holds.
struct Descriptor {
  int fd = -1;
  Descriptor() = default;
  explicit Descriptor(int f) : fd(f) {}
  // The source is left with -1, so a descriptor has one owner and is closed once, also when a
  // vector of them grows.
  Descriptor(Descriptor&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  // The swap leaves the old descriptor with `o`, whose destructor closes it.
  Descriptor& operator=(Descriptor&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Work due at a time, earliest first.
using Due = std::pair<SteadyClock::time_point, int>;
using DueQueue = std::priority_queue<Due, std::vector<Due>, std::greater<>>;

// Milliseconds until the first due entry (rounded up), at most 1 s.
int WaitMillis(const DueQueue& due) {
  // With nothing due the wait still ends after 1 s, and the caller just goes round again.
  if (due.empty()) return 1000;
  // Rounding up keeps epoll_wait from returning just before the entry is due and spinning: 2.3 ms
  // left waits 3 ms, an overdue entry 0, and one 5 s away 1000.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(due.top().first - SteadyClock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 1000));
}

// Registers for level-triggered reads: data left in the socket is reported again, so the loops
// need only one recv per event.
bool AddToSet(int epoll_fd, int fd) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  return ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

// The holding side: accepts, reads each request to its end, holds it and
// answers when the hold is over.
void Hold(int listen_fd, int stop_fd, Duration hold, std::atomic<int64_t>& answered, std::atomic<bool>& failed) {
  Descriptor poller(::epoll_create1(EPOLL_CLOEXEC));
  if (poller.fd < 0 || !AddToSet(poller.fd, listen_fd) || !AddToSet(poller.fd, stop_fd)) {
    failed = true;
    return;
  }
  // The keys are also the list of open connections: they are closed at the stop, and an answer
  // goes out only to a descriptor found here.
  std::unordered_map<int, std::string> requests;  // what came of each connection's request
  DueQueue due;
  epoll_event events[64];
  char buf[4096];
  for (;;) {
    const int n = ::epoll_wait(poller.fd, events, 64, WaitMillis(due));
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == stop_fd) {
        for (auto& [c, _] : requests) ::close(c);
        return;
      }
      if (fd == listen_fd) {
        // One accept per event is enough, as a listener with more connections waiting is reported
        // again.
        int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) continue;
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (!AddToSet(poller.fd, c)) {
          ::close(c);
          continue;
        }
        // Makes an empty entry, so that a connection which has sent nothing yet is closed at the
        // stop too.
        requests[c];
        continue;
      }
      const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0) {
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        ::epoll_ctl(poller.fd, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        requests.erase(fd);
        continue;
      }
      std::string& text = requests[fd];
      text.append(buf, static_cast<size_t>(got));
      // Tested on the joined text, so a request split anywhere, even inside the end mark, is still
      // recognised. This relies on the client sending nothing more until it has its answer.
      if (text.ends_with(kRequestEnd)) {
        text.clear();
        // The hold counts from the end of the request, not from its first bytes.
        due.emplace(SteadyClock::now() + hold, fd);
      }
    }
    // One reading of the clock serves the whole pass; an entry that falls due during it is taken
    // in the next round, where WaitMillis gives 0.
    const auto now = SteadyClock::now();
    while (!due.empty() && due.top().first <= now) {
      const int fd = due.top().second;
      due.pop();
      // A small answer on an idle loopback socket goes out whole.
      if (requests.contains(fd) && ::send(fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL) ==
                                       static_cast<ssize_t>(kAnswer.size())) {
        // Relaxed order is enough, as the count publishes no other data.
        answered.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }
}

// The polling side: each connection sends its request at its offset within
// the cycle, reads the answer, pauses and sends again.
void Poll(std::vector<int> connections, int stop_fd, const HeldPollSettings& settings, std::atomic<bool>& failed) {
  Descriptor poller(::epoll_create1(EPOLL_CLOEXEC));
  if (poller.fd < 0 || !AddToSet(poller.fd, stop_fd)) {
    failed = true;
    return;
  }
  std::unordered_map<int, size_t> answers;  // bytes of the answer read so far
  DueQueue due;
  const auto start = SteadyClock::now();
  // One full round of a poll, leaving out the exchange itself: 5.1 s with the default settings.
  const Duration cycle = settings.hold + settings.pause;
  for (size_t i = 0; i < connections.size(); ++i) {
    const int fd = connections[i];
    if (!AddToSet(poller.fd, fd)) {
      failed = true;
      return;
    }
    answers[fd] = 0;
    // Spreads the first sends evenly over a cycle: with 1998 connections and 5.1 s, number 999
    // starts at 2.55 s. Multiplying before dividing keeps rounding from growing with `i`, and an
    // empty list never gets to the division.
    due.emplace(start + cycle * static_cast<int64_t>(i) / static_cast<int64_t>(connections.size()), fd);
  }
  epoll_event events[64];
  char buf[4096];
  for (;;) {
    const int n = ::epoll_wait(poller.fd, events, 64, WaitMillis(due));
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      // The connections stay open here; they belong to the caller, which closes them after the
      // join.
      if (fd == stop_fd) return;
      const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0) {
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // The holder went away: this poll ends.
        ::epoll_ctl(poller.fd, EPOLL_CTL_DEL, fd, nullptr);
        continue;
      }
      size_t& read = answers[fd];
      read += static_cast<size_t>(got);
      // An answer may arrive in pieces, so bytes are added up until its full length is in. With
      // one request outstanding per connection, nothing of a next answer can be mixed in, and the
      // count restarts at 0.
      if (read >= kAnswer.size()) {
        read = 0;
        due.emplace(SteadyClock::now() + settings.pause, fd);
      }
    }
    const auto now = SteadyClock::now();
    while (!due.empty() && due.top().first <= now) {
      const int fd = due.top().second;
      due.pop();
      // The descriptor's number makes each connection's path and token distinct; the closing blank
      // line is what Hold waits for.
      const std::string request = fmt::format(
          "GET /_test/held/poll-{} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Allow-Forward-To-Leader: true\r\n"
          "Authorization: Bearer topic-{}\r\nAccept: */*\r\n\r\n",
          fd, fd);
      (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    }
  }
}

}  // namespace

// Starts the holder, connects the polls, lets them settle, measures over the window and stops both
// threads. The threads borrow locals of this function by reference, so every return after a thread
// has started must join it first.
Result<HeldPollFigures> MeasureBarePolls(const HeldPollSettings& settings) {
  const LoopbackListener listening = ListenLoopback(4096, SOCK_NONBLOCK | SOCK_CLOEXEC);
  Descriptor listener(listening.fd);
  if (listener.fd < 0) return Failure(SystemFailure("listen"));
  Descriptor stop(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (stop.fd < 0) return Failure(SystemFailure("eventfd"));

  std::atomic<int64_t> answered{0};
  std::atomic<bool> failed{false};
  std::thread holding;
  try {
    holding = std::thread([&] { Hold(listener.fd, stop.fd, settings.hold, answered, failed); });
  } catch (const std::system_error& e) {
    return Failure(vivodareze::New(fmt::format("cannot start the holding thread: {}", e.what())));
  }
  // Used on the failure paths as well: destroying a thread that is still joinable would end the
  // program.
  auto stop_holding = [&] {
    const uint64_t one = 1;
    (void)!::write(stop.fd, &one, sizeof one);
    holding.join();
  };
  // Connected one by one while the holder accepts; non-blocking once up.
  std::vector<Descriptor> connections;
  Error dial_error;
  for (int i = 0; i < settings.polls; ++i) {
    Descriptor c(DialLoopback(listening.port, SOCK_CLOEXEC));
    if (c.fd < 0) {
      dial_error = SystemFailure(fmt::format("connection {}", i));
      break;
    }
    const int flags = ::fcntl(c.fd, F_GETFL);
    (void)::fcntl(c.fd, F_SETFL, flags | O_NONBLOCK);
    connections.push_back(std::move(c));
  }
  if (dial_error) {
    stop_holding();
    return Failure(dial_error);
  }
  std::vector<int> fds;
  // Poll gets plain numbers while `connections` keeps ownership, so that vector has to outlive the
  // polling thread.
  for (auto& c : connections) fds.push_back(c.fd);
  std::thread polling;
  try {
    polling = std::thread([&, fds = std::move(fds)]() mutable { Poll(std::move(fds), stop.fd, settings, failed); });
  } catch (const std::system_error& e) {
    stop_holding();
    return Failure(vivodareze::New(fmt::format("cannot start the polling thread: {}", e.what())));
  }
  const Duration cycle = settings.hold + settings.pause;
  // With the defaults this is 2 * 5.1 s + 1 s = 11.2 s. The last poll first sends just before 5.1
  // s and is answered about 5 s later, so all have gone round before the window opens.
  std::this_thread::sleep_for(cycle * 2 + std::chrono::seconds(1));
  HeldPollFigures figures;
  const double cpu_before = ProcessCPUSeconds();
  const int64_t answered_before = answered.load();
  const auto start = SteadyClock::now();
  std::this_thread::sleep_for(settings.window);
  // Divides by the time that really passed, since a sleep may overrun the window.
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  figures.cpu_fraction = (ProcessCPUSeconds() - cpu_before) / seconds;
  // With the defaults, 1998 polls once per 5.1 s come to about 392 round trips per second at most.
  figures.round_trips_per_s = static_cast<double>(answered.load() - answered_before) / seconds;
  // One notice stops both loops: the counter stays readable.
  stop_holding();
  polling.join();
  // Read after both joins, so a failure in either thread is seen; one that happened at the start
  // is also reported only here, after the window.
  if (failed) return Failure(vivodareze::New("an epoll set could not be made"));
  return figures;
}

}  // namespace vivodareze::bench
