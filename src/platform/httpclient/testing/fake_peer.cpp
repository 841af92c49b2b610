#include "platform/httpclient/testing/fake_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/http/message.h"

namespace vivodareze::httpclient::testing {

namespace {

using http::EqualFold;

std::string JSONText(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// Upper bounds on what one request may bring, so a broken client cannot make
// the test binary take all memory.
constexpr size_t kMaxHead = 1 << 20;
constexpr size_t kMaxBody = size_t{1} << 30;

}  // namespace

std::string Recorded::Query() const {
  auto q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

std::optional<std::string> Recorded::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

Answer Answer::JSON(int status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  a.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  return a;
}

Answer Answer::Error(int status, int64_t error_num, std::string_view message) {
  return JSON(status, fmt::format(R"({{"error":true,"code":{},"errorNum":{},"errorMessage":{}}})", status, error_num,
                                  JSONText(message)));
}

struct FakePeer::Impl {
  FakePeer* owner = nullptr;
  int listen_fd = -1;
  int wake_pipe[2] = {-1, -1};
  std::thread acceptor;
  Event stopping;

  mutable std::mutex mu;
  struct Route {
    std::vector<Answer> answers;
    size_t next = 0;
    Handler handler;
  };
  std::map<std::pair<std::string, std::string>, Route> routes;
  Handler fallback;
  std::vector<Recorded> requests;
  std::vector<int> conn_fds;
  std::vector<std::thread> conn_threads;
  bool stopped = false;

  void Accept() {
    while (true) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      owner->accepted_.fetch_add(1);
      int left = owner->fail_before_read_.load();
      while (left > 0 && !owner->fail_before_read_.compare_exchange_weak(left, left - 1)) {
      }
      if (left > 0) {
        ::shutdown(fd, SHUT_RDWR);
        close(fd);
        continue;
      }
      std::lock_guard lock(mu);
      if (stopped) {
        close(fd);
        return;
      }
      conn_fds.push_back(fd);
      conn_threads.emplace_back([this, fd] { Serve(fd); });
    }
  }

  Answer Pick(const Recorded& r) {
    Handler handler;
    {
      std::lock_guard lock(mu);
      requests.push_back(r);
      auto it = routes.find({r.method, r.Path()});
      if (it != routes.end()) {
        Route& route = it->second;
        if (route.handler) {
          handler = route.handler;
        } else if (!route.answers.empty()) {
          Answer a = route.answers[std::min(route.next, route.answers.size() - 1)];
          if (route.next < route.answers.size()) ++route.next;
          return a;
        }
      } else {
        handler = fallback;
      }
    }
    if (handler) return handler(r);
    return Answer::Error(404, 404, fmt::format("no route for {} {}", r.method, r.Path()));
  }

  static bool Write(int fd, std::string_view s) {
    size_t off = 0;
    while (off < s.size()) {
      long n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  void Serve(int fd) {
    std::string buf;
    auto fill = [&] {
      char tmp[65536];
      long n = recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
      return true;
    };
    while (true) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (buf.size() > kMaxHead || !fill()) return Hangup(fd);
      }
      Recorded req;
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      size_t line_end = head.find("\r\n");
      std::string first = head.substr(0, line_end);
      auto sp1 = first.find(' ');
      auto sp2 = first.rfind(' ');
      if (sp1 == std::string::npos || sp2 == sp1) return Hangup(fd);
      req.method = first.substr(0, sp1);
      req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      size_t content_length = 0;
      bool close_after = false;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        pos = e + 2;
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (EqualFold(name, "Content-Length")) content_length = std::strtoull(value.c_str(), nullptr, 10);
        if (EqualFold(name, "Connection") && EqualFold(value, "close")) close_after = true;
        req.headers.emplace_back(std::move(name), std::move(value));
      }
      if (content_length > kMaxBody) return Hangup(fd);
      while (buf.size() < content_length) {
        if (!fill()) return Hangup(fd);
      }
      req.body = buf.substr(0, content_length);
      buf.erase(0, content_length);

      Answer a = Pick(req);
      if (a.delay.count() > 0) {
        EventCase stop_case(stopping);
        TimerCase timer_case(::vivodareze::RealClock(), a.delay);
        WaitAny({&stop_case, &timer_case});
      }
      if (a.hold) {
        EventCase stop_case(stopping);
        EventCase hold_case(*a.hold);
        WaitAny({&stop_case, &hold_case});
      }
      if (a.hang_up || stopping.Fired()) return Hangup(fd);
      bool head_only = req.method == "HEAD";
      std::string out = fmt::format("HTTP/1.1 {} Status\r\n", a.status);
      for (const auto& [k, v] : a.headers) out += k + ": " + v + "\r\n";
      if (close_after) out += "Connection: close\r\n";
      if (a.stream) {
        out += "Transfer-Encoding: chunked\r\n\r\n";
        if (!Write(fd, out)) return Hangup(fd);
        std::string piece;
        while (!head_only) {
          piece.clear();
          bool more = a.stream(piece);
          if (!piece.empty() && !Write(fd, fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n")) return Hangup(fd);
          if (!more || stopping.Fired()) break;
        }
        if (!Write(fd, "0\r\n\r\n")) return Hangup(fd);
      } else {
        out += fmt::format("Content-Length: {}\r\n\r\n", a.body.size());
        if (!head_only) out += a.body;
        if (!Write(fd, out)) return Hangup(fd);
      }
      if (close_after) return Hangup(fd);
    }
  }

  static void Hangup(int fd) { ::shutdown(fd, SHUT_RDWR); }
};

Result<std::unique_ptr<FakePeer>> FakePeer::Start() {
  signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<FakePeer> p(new FakePeer());
  p->impl_ = std::make_unique<Impl>();
  Impl& impl = *p->impl_;
  impl.owner = p.get();
  impl.listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(impl.listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(impl.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(impl.listen_fd, 128) != 0) {
    return Failure(Errorf("fake peer: {}", std::strerror(errno)));
  }
  socklen_t len = sizeof addr;
  getsockname(impl.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  p->port_ = ntohs(addr.sin_port);
  if (pipe2(impl.wake_pipe, O_CLOEXEC) != 0) return Failure(New("fake peer: pipe failed"));
  impl.acceptor = std::thread([&impl] { impl.Accept(); });
  return p;
}

void FakePeer::On(std::string method, std::string path, std::vector<Answer> answers) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[{std::move(method), std::move(path)}] = Impl::Route{std::move(answers), 0, nullptr};
}

void FakePeer::Handle(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[{std::move(method), std::move(path)}] = Impl::Route{{}, 0, std::move(handler)};
}

void FakePeer::Fallback(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(handler);
}

std::vector<Recorded> FakePeer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<Recorded> FakePeer::RequestsTo(std::string_view method, std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<Recorded> out;
  for (const auto& r : impl_->requests) {
    if (r.method == method && r.Path() == path) out.push_back(r);
  }
  return out;
}

size_t FakePeer::RequestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

void FakePeer::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

std::string FakePeer::URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

void FakePeer::Stop() {
  if (!impl_) return;
  impl_->stopping.Fire();
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    for (int fd : impl_->conn_fds) ::shutdown(fd, SHUT_RDWR);
  }
  if (impl_->wake_pipe[1] >= 0) {
    char b = 1;
    (void)!write(impl_->wake_pipe[1], &b, 1);
  }
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  std::vector<std::thread> threads;
  std::vector<int> fds;
  {
    std::lock_guard lock(impl_->mu);
    threads.swap(impl_->conn_threads);
    fds.swap(impl_->conn_fds);
  }
  for (auto& t : threads) t.join();
  for (int fd : fds) close(fd);
  if (impl_->listen_fd >= 0) close(impl_->listen_fd);
  for (int fd : impl_->wake_pipe) {
    if (fd >= 0) close(fd);
  }
  impl_->listen_fd = -1;
  impl_->wake_pipe[0] = impl_->wake_pipe[1] = -1;
}

FakePeer::~FakePeer() { Stop(); }

}  // namespace vivodareze::httpclient::testing
