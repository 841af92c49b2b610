// A fetch answer read while it arrives gives what reading it whole gives,
// however it is cut, and the client's fetch reads one sent in two parts.
#include "client/fetch_answer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "client/client_rest.h"
#include "client/client_worker_api.h"
#include "platform/runtime/context.h"

namespace vivodareze::client::internal {
namespace {

struct Outcome {
  bool ok = false;
  std::string error;
  std::vector<DirectMQMessage> messages;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Prints an outcome in a failed expectation.
void PrintTo(const Outcome& o, std::ostream* os) {
  *os << (o.ok ? "ok" : "error \"" + o.error + "\"") << ", " << o.messages.size() << " messages";
  for (const auto& m : o.messages) *os << " [" << m.Offset << " " << m.Message.text.substr(0, 40) << "]";
}

// A body in a buffer with the transport's room past it.
std::string Buffer(std::string_view body) {
  std::string b;
  b.reserve(body.size() + 64);
  b.assign(body);
  return b;
}

// `out` holds a message from before: a fault must leave it alone.
Outcome Judged(const Result<void>& r, std::vector<DirectMQMessage> out) {
  Outcome o{r.has_value(), r ? std::string() : r.error().Text(), {}};
  if (out.empty() || out.front().Offset != -99) return Outcome{false, "the earlier message was lost", {}};
  out.erase(out.begin());
  if (!o.ok && !out.empty()) return Outcome{false, "messages handed out with an error", {}};
  o.messages = std::move(out);
  return o;
}

std::vector<DirectMQMessage> Earlier() { return {DirectMQMessage{.Offset = -99}}; }

Outcome Whole(const std::string& body) {
  auto out = Earlier();
  auto r = ReadDirectMQMessages(body, body.capacity(), out);
  return Judged(r, std::move(out));
}

// The body handed over in views ending at `cuts` (rising), then finished.
Outcome Arriving(ArrivingMessages& reader, const std::string& body, const std::vector<size_t>& cuts) {
  for (size_t cut : cuts) reader.Arrived(std::string_view(body.data(), cut));
  auto out = Earlier();
  auto r = reader.Finish(body, body.capacity(), out);
  return Judged(r, std::move(out));
}

std::string LongString(size_t n) {
  std::string s = "\"";
  for (size_t i = 0; s.size() < n; ++i) s += i % 97 == 0 ? "\\\"" : i % 89 == 0 ? "\\\\" : i % 13 == 0 ? "]}" : "x";
  return s + "\"";
}

// Answers in the holder's shape and around it; the general reader has the
// last word on all of them, and each must read alike however it arrives.
// The first kHolderShape are good answers in the holder's shape.
constexpr size_t kHolderShape = 7;
std::vector<std::string> Answers() {
  const std::string big = LongString(3000);
  return {
      // The holder's shape: tricky strings, escapes, nesting, blanks,
      // every kind of value.
      R"({"messages":[{"offset":1,"message":{"s":"}]\"{[","n":[1,{"x":[]}]}}, {"offset" : -2 ,"message":"a\"b"},)"
      R"({"offset":3,"message":true},{"offset":4,"message":null},{"offset":5,"message":[]}]})",
      R"({"messages":[{"offset":10,"message":"\\"},{"offset":11,"message":"\\\""},{"offset":12,"message":"\u00e9\/"}]})",
      R"({"messages":[{"offset":1,"message":12.5e-3},{"offset":2,"message":-0},{"offset":3,"message":false}]})",
      " \n{\"messages\": \t[ {\"offset\":7,\"message\":\"x\"} ,\r\n {\"offset\":8,\"message\":{}} ] } \n",
      R"({"messages":[]})",
      R"({"messages":[ ]})",
      R"({"messages":[{"offset":1,"message":)" + big + R"(},{"offset":2,"message":)" + big + "}]}",
      // A long message that is not a string may be read only at the end: a
      // cut one is read again only once the answer doubled past its start.
      R"({"messages":[{"offset":1,"message":[)" + big + "," + big + R"(]},{"offset":2,"message":"y"}]})",
      // Other shapes, read by the general reader.
      R"({"messages":[{"offset":7,"message":{"b":2.50}},{"message":null,"offset":8}],"x":1})",
      R"( {"messages": [{"offset":3,"message":"a\"b\u00e9"}] , "later":[{"offset":4}]} )",
      R"({"messages" :[{"offset":1,"message":1}]})",
      R"({"messages":null})",
      "{}",
      "{\"messages\":[{\"offset\":6,\"message\":\"\xc3\xa9\"}]}",
      // Refused, in the holder's shape or not.
      R"({"messages":[{"offset":1,"message":{"a":[}}]})",
      R"({"messages":[{"offset":1,"message":1},]})",
      "{\"messages\":[{\"offset\":1,\"message\":\"a\x01\"}]}",
      R"({"messages":[{"offset":1,"message":"a}]})",
      R"({"messages":[{"offset":99999999999999999999,"message":1}]})",
      R"({"messages":[{"offset":1,"message":{\"a\":1}}]})",
      R"({"messages":[{"offset":1,"message":}]})",
      "{\"messages\":[{\"offset\":1,\"message\":\"\xff\"}]}",
      R"({"messages":[{"offset":1.5,"message":{}}]})",
      R"({"messages":{"offset":1}})",
      R"({"messages":[{"offset":1,"message":{}})",
      R"({"messages":[{"offset":1,"message":"a"},{"offset":2,"message":"b"}]]})",
      R"({"messages":[{"offset":1,"message":"a"},{"offset":2,"message":"b"}]} x)",
      R"({"messages":[{"offset":1,"message":)" + big + R"(},{"offset":2,"message":"b\)" + "\x02" + R"("}]})",
      R"({"messages":[{"offset":1,"message":"a"},{"offset":2,"message":)" + big.substr(0, 500) + "\xc3\xa9" +
          big.substr(500) + "}]}",
      R"({"messages":[{"offset":1,"message":"a"},{"offset":2,"message":tru}]})",
  };
}

TEST(ArrivingMessagesTest, ReadsAsTheWholeAnswerIsReadWhereverItIsCut) {
  ArrivingMessages reader;  // one reader for them all: Finish starts it over
  const std::vector<std::string> answers = Answers();
  for (size_t i = 0; i < answers.size(); ++i) {
    const std::string& text = answers[i];
    const std::string body = Buffer(text);
    const Outcome whole = Whole(body);
    if (i < kHolderShape) {
      // Every message but the last is read before the answer is complete.
      ASSERT_TRUE(whole.ok) << text;
      for (size_t step : {1, 5, 4096}) {
        for (size_t cut = step; cut <= body.size(); cut += step) reader.Arrived(std::string_view(body.data(), cut));
        reader.Arrived(body);
        EXPECT_EQ(reader.read_so_far(), whole.messages.empty() ? 0 : whole.messages.size() - 1)
            << "steps of " << step << ": " << text.substr(0, 120);
        reader.Arrived({});
      }
    }
    for (size_t cut = 0; cut <= body.size(); ++cut) {
      ASSERT_EQ(Arriving(reader, body, {cut}), whole) << "cut at " << cut << " of " << text.substr(0, 120);
    }
    std::vector<size_t> bytewise;
    for (size_t cut = 1; cut <= body.size(); ++cut) bytewise.push_back(cut);
    ASSERT_EQ(Arriving(reader, body, bytewise), whole) << "byte by byte: " << text.substr(0, 120);
    for (size_t step : {7, 64, 1000}) {
      std::vector<size_t> steps;
      for (size_t cut = step; cut < body.size(); cut += step) steps.push_back(cut);
      ASSERT_EQ(Arriving(reader, body, steps), whole) << "steps of " << step << ": " << text.substr(0, 120);
    }
  }
}

// Messages from kCopyEarly bytes on are copied as soon as they are complete,
// small ones once kCopyLag bytes more came or at the end: all come out as
// the whole answer has them, in order, however the answer arrives.
TEST(ArrivingMessagesTest, ReadsLargeAndSmallMessagesAsTheWholeAnswerDoes) {
  ArrivingMessages reader;
  const size_t edge = ArrivingMessages::kCopyEarly;
  auto text = [](size_t n, char fill) { return "\"" + std::string(n - 2, fill) + "\""; };
  std::vector<std::string> bodies;
  for (size_t size : {edge - 1, edge, edge + 1, 3 * edge}) {
    bodies.push_back(Buffer(R"({"messages":[{"offset":1,"message":"a"},{"offset":2,"message":)" + text(size, 'x') +
                            R"(},{"offset":3,"message":null},{"offset":4,"message":)" + text(size, 'y') +
                            R"(},{"offset":5,"message":"b"}]})"));
  }
  // Small messages over three times kCopyLag, each its own.
  std::string many = R"({"messages":[)";
  for (int i = 0; many.size() < 3 * ArrivingMessages::kCopyLag; ++i) {
    many += fmt::format(R"({}{{"offset":{},"message":{}}})", i ? "," : "", i,
                        i % 7 == 3 ? std::string("null") : text(900 + i % 200, static_cast<char>('a' + i % 26)));
  }
  bodies.push_back(Buffer(many + "]}"));
  for (const std::string& body : bodies) {
    const Outcome whole = Whole(body);
    ASSERT_TRUE(whole.ok);
    const size_t size = body.size();
    for (size_t step : {1000, 4096, 65536}) {
      std::vector<size_t> steps;
      for (size_t cut = step; cut < body.size(); cut += step) steps.push_back(cut);
      steps.push_back(body.size() - 2);  // all but the list's end: every message but the last is read
      for (size_t cut : steps) reader.Arrived(std::string_view(body.data(), cut));
      EXPECT_EQ(reader.read_so_far(), whole.messages.size() - 1) << "size " << size << ", steps of " << step;
      auto out = Earlier();
      auto r = reader.Finish(body, body.capacity(), out);
      EXPECT_EQ(Judged(r, std::move(out)), whole) << "size " << size << ", steps of " << step;
    }
  }
}

// Read early in an answer that another replaces (a redirect, another
// endpoint tried) is void, even when the new one lands in the same buffer.
TEST(ArrivingMessagesTest, ANewAnswerVoidsWhatTheLastOneGave) {
  const std::string first = R"({"messages":[{"offset":1,"message":"a"},{"offset":2,"message":"b"},)";
  const std::string second = R"({"messages":[{"offset":5,"message":"c"}]})";
  std::string buffer = Buffer(first);
  ArrivingMessages reader;
  reader.Arrived(buffer);
  reader.Arrived({});
  buffer.assign(second);  // fits: the same bytes hold the new answer
  reader.Arrived(std::string_view(buffer.data(), 20));
  auto out = Earlier();
  ASSERT_TRUE(reader.Finish(buffer, buffer.capacity(), out).has_value());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].Offset, 5);
  EXPECT_EQ(out[1].Message.text, "\"c\"");

  // Views of one buffer and a whole answer in another: read whole.
  const std::string elsewhere = Buffer(R"({"messages":[{"offset":9,"message":1}]})");
  reader.Arrived(std::string_view(buffer.data(), 30));
  out.clear();
  ASSERT_TRUE(reader.Finish(elsewhere, elsewhere.capacity(), out).has_value());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Offset, 9);
}

// A peer on 127.0.0.1 that answers each request with an announced length
// and sends the body in two parts, the second `pause` after the first, so
// that the client sees the first part on its own.
class HalvesPeer {
 public:
  HalvesPeer(std::string first, std::string second, std::chrono::milliseconds pause)
      : first_(std::move(first)), second_(std::move(second)), pause_(pause) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "listen: " << std::strerror(errno);
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~HalvesPeer() {
    stop_.set_value();
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve() {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && recv(fd, &c, 1, 0) == 1) head += c;
    const std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(first_.size() + second_.size()) + "\r\n\r\n" + first_;
    (void)send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    auto stopped = stop_.get_future();
    // The second part is not what the test waits for: a pause only makes
    // the first part likely to be read alone; the answer is right either way.
    if (stopped.wait_for(pause_) == std::future_status::timeout) {
      (void)send(fd, second_.data(), second_.size(), MSG_NOSIGNAL);
      (void)stopped.wait_for(std::chrono::seconds(60));
    }
    close(fd);
  }

  const std::string first_, second_;
  const std::chrono::milliseconds pause_;
  int listener_ = -1;
  int port_ = 0;
  std::promise<void> stop_;
  std::thread thread_;
};

TEST(ArrivingMessagesTest, TheClientFetchesAnAnswerSentInTwoParts) {
  const std::string message = LongString(300000);
  std::string answer = R"({"messages":[)";
  for (int i = 0; i < 4; ++i) answer += R"({"offset":)" + std::to_string(i) + R"(,"message":)" + message + "},";
  answer += R"({"offset":4,"message":{"last":true}}]})";
  struct Case {
    const char* name;
    std::string body;
    size_t cut;
    bool ok;
  };
  const std::string bad = answer.substr(0, answer.size() - 2) + "}]";
  const std::vector<Case> cases{
      {"between messages", answer, answer.find(R"({"offset":2)"), true},
      {"inside a long string", answer, answer.find(R"({"offset":3)") - 1000, true},
      {"a bad end after good messages", bad, bad.size() - 10, false},
  };
  for (const Case& c : cases) {
    HalvesPeer peer(c.body.substr(0, c.cut), c.body.substr(c.cut), std::chrono::milliseconds(100));
    auto api = NewVivodaRezeClient({peer.URL()}, true, true, {}, nullptr, {});
    ASSERT_TRUE(api.has_value()) << api.error().Text();
    auto got = (*api)->Worker().GetDirectMQMessages(Context::Background(), "ch");
    const std::string body = Buffer(c.body);
    const Outcome whole = Whole(body);
    ASSERT_EQ(got.has_value(), c.ok) << c.name << ": " << (got ? "" : got.error().Text());
    ASSERT_EQ(whole.ok, c.ok) << c.name;
    if (!c.ok) {
      EXPECT_NE(got.error().Text().find(whole.error), std::string::npos) << c.name << ": " << got.error().Text();
      continue;
    }
    ASSERT_EQ(got->size(), 5u) << c.name;
    EXPECT_EQ(*got, whole.messages) << c.name;
    EXPECT_EQ((*got)[3].Message.text, message) << c.name;
  }
}

}  // namespace
}  // namespace vivodareze::client::internal
