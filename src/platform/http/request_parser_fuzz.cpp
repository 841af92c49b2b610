// Fuzz target for the server's request parser. With clang it is a libFuzzer
// target; otherwise VZ_FUZZ_PLAIN_DRIVER adds a main that replays the files
// named on the command line, or, given none, mutates built-in seeds
// (VZ_FUZZ_ROUNDS rounds, 200000 by default, from seed VZ_FUZZ_SEED). The first input byte chooses how the rest is split
// into the reads of a connection. Beyond not crashing (nor asserting inside
// Beast), a request must come out the same, complete with the same body or
// not, whether it arrived whole or split.
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/request_parser.h"

#ifdef VZ_FUZZ_PLAIN_DRIVER
#include "fuzz/plain_driver.h"
#endif

namespace {

using vivodareze::http::Request;
using vivodareze::http::RequestParser;

struct Outcome {
  bool complete = false;
  std::string method, target, body;
};

// Feeds the pieces the way a connection does: unused bytes stay in front of
// the next piece.
Outcome Parse(std::string_view input, size_t piece) {
  Request request;
  RequestParser parser(request, 4096);
  parser.eager(true);
  parser.set_max_body(1 << 16);
  std::string pending;
  for (size_t at = 0; at < input.size() && !parser.is_done();) {
    size_t n = std::min(piece, input.size() - at);
    pending.append(input.substr(at, n));
    at += n;
    while (!pending.empty() && !parser.is_done()) {
      boost::beast::error_code ec;
      size_t used = parser.put(boost::asio::buffer(pending), ec);
      pending.erase(0, used);
      if (ec == boost::beast::http::error::need_more) break;
      if (ec) return {};
    }
  }
  if (!parser.is_done()) return {};
  return {true, request.method, request.target, parser.TakeBody()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 8;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  Outcome whole = Parse(input, input.size() + 1);
  Outcome split = Parse(input, piece);
  if (whole.complete != split.complete || whole.method != split.method || whole.target != split.target ||
      whole.body != split.body) {
    std::fprintf(stderr, "fuzz check failed: the request depends on how it was split (pieces of %zu)\n", piece);
    std::abort();
  }
  return 0;
}

#ifdef VZ_FUZZ_PLAIN_DRIVER
int main(int argc, char** argv) {
  const std::vector<std::string> seeds = {
      // The last chunk split as "0\r\n", "\r", "\n" once asserted inside Beast.
      std::string("\x03") + "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      std::string("\x01") + "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0;e=1\r\nT: v\r\n\r\n",
      std::string("\x02") + "PUT /a%20b?q=1 HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\nhello",
      std::string("\x05") + "GET / HTTP/1.0\r\n\r\n",
  };
  static const char bytes[] = "\r\n :;0123456789abcdefABCDEF/\\?%\t\"chunkedContent-Length\x00\xff";
  const std::string alphabet(bytes, sizeof bytes - 1);
  // The first byte (how the request is split) is drawn anew; the edits
  // fall on the request.
  return vivodareze::fuzz::PlainMain(argc, argv, seeds, [&](std::mt19937_64& rng, std::string& text) {
    text[0] = static_cast<char>(rng());
    for (int k = 0, n = static_cast<int>(rng() % 4); k < n && text.size() > 1; ++k) {
      const char c = alphabet[rng() % alphabet.size()];
      const std::size_t at = 1 + rng() % (text.size() - 1);
      switch (rng() % 3) {
        case 0: text.resize(at); break;
        case 1: text[at] = c; break;
        case 2: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
      }
    }
  });
}
#endif
