// Whole answers read while they arrive (Transport::DoArriving).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/httpclient/testing/fake_peer.h"
#include "platform/httpclient/transport.h"
#include "platform/runtime/context.h"

namespace vivodareze::httpclient {
namespace {

using testing::Answer;
using testing::FakePeer;

std::shared_ptr<Transport> ArrivingTransport() {
  auto t = Transport::New({});
  EXPECT_TRUE(t.has_value()) << t.error().Text();
  return *t;
}

// A peer on 127.0.0.1 that answers one request with an announced length and
// sends the body in two parts: the second only once `go` is ready (or after
// a generous bound, so that a client that never looks at the first part
// fails its test instead of hanging it).
class TwoPartPeer {
 public:
  TwoPartPeer(std::string first, std::string second) : first_(std::move(first)), second_(std::move(second)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "listen: " << std::strerror(errno);
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TwoPartPeer() {
    Go();
    go_.set_value();
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Lets the second part go.
  void Go() {
    if (!released_.exchange(true)) released_value_.set_value();
  }

 private:
  void Serve() {
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && recv(fd, &c, 1, 0) == 1) head += c;
    const std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(first_.size() + second_.size()) + "\r\n\r\n" + first_;
    (void)send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    (void)released_value_.get_future().wait_for(std::chrono::seconds(30));
    (void)send(fd, second_.data(), second_.size(), MSG_NOSIGNAL);
    // Held until the client is done with the connection.
    (void)go_.get_future().wait_for(std::chrono::seconds(60));
    close(fd);
  }

  const std::string first_, second_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> released_{false};
  std::promise<void> released_value_;
  std::promise<void> go_;
  std::thread thread_;
};

struct Views {
  std::vector<std::string_view> views;
  // Each view starts where the first one did and extends the one before.
  bool Grows() const {
    for (size_t i = 1; i < views.size(); ++i) {
      if (views[i].data() != views[0].data() || views[i].size() <= views[i - 1].size()) return false;
    }
    return true;
  }
};

TEST(DoArrivingTest, HandsOverTheBodyWhileItArrivesInTheBufferOfTheAnswer) {
  const std::string first(100000, 'a'), second(30000, 'b');
  TwoPartPeer peer(first, second);
  auto transport = ArrivingTransport();
  Request req;
  req.url = peer.URL();
  Views seen;
  std::string first_view;
  auto answer = transport->DoArriving(Context::Background(), req, [&](std::string_view so_far) {
    seen.views.push_back(so_far);
    if (first_view.empty()) first_view = std::string(so_far);
    // The second part comes only once the first was seen.
    if (so_far.size() >= first.size()) peer.Go();
  });
  ASSERT_TRUE(answer.has_value()) << answer.error().Text();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, first + second);
  ASSERT_FALSE(seen.views.empty());
  EXPECT_TRUE(seen.Grows());
  EXPECT_EQ(first_view, first.substr(0, first_view.size()));
  EXPECT_LT(seen.views.back().size(), answer->body.size() + 1);
  // The answer's body is the buffer the views looked into: nothing copied.
  EXPECT_EQ(seen.views.front().data(), answer->body.data());
}

// A body without an announced length, or past the size limit, is never
// handed over while it arrives: its buffer may move as it grows.
TEST(DoArrivingTest, OnlyABodyOfAnnouncedLengthWithinTheLimitIsSeenBeforeItsEnd) {
  auto peer = std::move(*FakePeer::Start({.record = false}));
  int pieces = 0;
  Answer chunked;
  chunked.stream = [&pieces](std::string& piece) {
    piece.assign(20000, static_cast<char>('a' + pieces));
    return ++pieces < 5;
  };
  peer->On("GET", "/chunked", chunked);
  peer->On("GET", "/large", Answer::JSON(200, std::string(5000, ' ') + "{}"));
  auto transport = ArrivingTransport();
  Request req;
  req.url = peer->URL() + "/chunked";
  int calls = 0;
  auto count = [&calls](std::string_view) { ++calls; };
  auto answer = transport->DoArriving(Context::Background(), req, count);
  ASSERT_TRUE(answer.has_value()) << answer.error().Text();
  EXPECT_EQ(answer->body.size(), 100000u);
  EXPECT_EQ(calls, 0);

  req.url = peer->URL() + "/large";
  req.options.max_response_bytes = 1000;
  auto refused = transport->DoArriving(Context::Background(), req, count);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), ErrResponseTooLarge)) << refused.error().Text();
  EXPECT_EQ(calls, 0);
}

// A redirect's answer is followed by the next one's: an empty view says the
// views before it are void.
TEST(DoArrivingTest, ARedirectStartsTheViewsOver) {
  auto peer = std::move(*FakePeer::Start({.record = false}));
  Answer moved = Answer::JSON(307, "{\"moved\":\"" + std::string(3000, 'm') + "\"}");
  moved.headers.emplace_back("Location", "/final");
  peer->On("GET", "/moved", moved);
  const std::string body = "{\"final\":\"" + std::string(3000, 'f') + "\"}";
  peer->On("GET", "/final", Answer::JSON(200, body));
  auto transport = ArrivingTransport();
  Request req;
  req.url = peer->URL() + "/moved";
  std::vector<std::string> views;
  auto answer = transport->DoArriving(Context::Background(), req,
                                      [&views](std::string_view so_far) { views.emplace_back(so_far); });
  ASSERT_TRUE(answer.has_value()) << answer.error().Text();
  EXPECT_EQ(answer->body, body);
  const auto restart = std::find(views.begin(), views.end(), "");
  ASSERT_NE(restart, views.end());
  for (auto it = views.begin(); it != restart; ++it) EXPECT_EQ(it->front(), '{') << "the redirect's own body";
  for (auto it = restart + 1; it != views.end(); ++it) EXPECT_TRUE(body.starts_with(*it)) << *it;
}

// The context ends the request while its body arrives, as it ends Do's.
TEST(DoArrivingTest, TheEndOfTheContextEndsTheRequestWhileTheBodyArrives) {
  TwoPartPeer peer(std::string(100000, 'a'), std::string(10000, 'b'));
  auto transport = ArrivingTransport();
  auto [ctx, cancel] = WithCancel(Context::Background());
  Request req;
  req.url = peer.URL();
  auto answer = transport->DoArriving(ctx, req, [&cancel](std::string_view) { cancel(); });
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(Is(answer.error(), ErrCanceled)) << answer.error().Text();
  peer.Go();
}

}  // namespace
}  // namespace vivodareze::httpclient
