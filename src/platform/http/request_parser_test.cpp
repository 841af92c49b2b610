#include "platform/http/request_parser.h"

#include <gtest/gtest.h>

#include <boost/beast/http/error.hpp>
#include <string>
#include <vector>

namespace vivodareze::http {
namespace {

struct Outcome {
  bool done = false;
  std::string body;
  boost::beast::error_code error;
};

// Feeds the request in the given pieces the way the server does: bytes that
// the parser leaves unused stay in front of the next piece.
Outcome Feed(const std::vector<std::string>& pieces) {
  Request request;
  RequestParser parser(request, 1 << 16);
  parser.eager(true);
  parser.set_max_body(1 << 20);
  std::string pending;
  for (const auto& piece : pieces) {
    pending += piece;
    while (!pending.empty() && !parser.is_done()) {
      boost::beast::error_code ec;
      size_t used = parser.put(boost::asio::buffer(pending), ec);
      pending.erase(0, used);
      if (ec == boost::beast::http::error::need_more) break;
      if (ec) return {.error = ec};
    }
  }
  return {.done = parser.is_done(), .body = parser.TakeBody()};
}

std::vector<std::string> Bytes(const std::string& s) {
  std::vector<std::string> out;
  for (char c : s) out.emplace_back(1, c);
  return out;
}

constexpr const char* kHead = "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";

// However TCP splits a chunked body, its end is found and nothing asserts
// inside the parser; the last chunk arriving as "0\r\n", "\r", "\n" once
// ended the process in builds with assertions.
TEST(RequestParser, ChunkedBodyEndsTheSameWhateverTheSplit) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::string body;
  };
  std::string empty = std::string(kHead) + "0\r\n\r\n";
  std::string data = std::string(kHead) + "3\r\nabc\r\n0\r\n\r\n";
  std::string trailer = std::string(kHead) + "2\r\nhi\r\n0;x=y\r\nT: v\r\n\r\n";
  std::vector<Case> cases = {
      {"last chunk split", {kHead, "0\r\n", "\r", "\n"}, ""},
      {"last chunk split after the header", {std::string(kHead) + "0\r\n", "\r", "\n"}, ""},
      {"after data", {kHead, "3\r\nabc\r\n", "0\r\n", "\r", "\n"}, "abc"},
      {"empty, byte by byte", Bytes(empty), ""},
      {"data, byte by byte", Bytes(data), "abc"},
      {"trailer, byte by byte", Bytes(trailer), "hi"},
      {"whole", {data}, "abc"},
  };
  for (const auto& c : cases) {
    Outcome got = Feed(c.pieces);
    EXPECT_FALSE(got.error) << c.name << ": " << got.error.message();
    EXPECT_TRUE(got.done) << c.name;
    EXPECT_EQ(got.body, c.body) << c.name;
  }
}

TEST(RequestParser, AnIncompleteLastChunkWaitsForMore) {
  for (const char* tail : {"0\r\n", "0\r\n\r", "3\r\nabc\r\n0\r\n\r"}) {
    Outcome got = Feed({kHead, tail});
    EXPECT_FALSE(got.error) << tail;
    EXPECT_FALSE(got.done) << tail;
  }
}

}  // namespace
}  // namespace vivodareze::http
