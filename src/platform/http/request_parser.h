// The server's HTTP/1.1 request parser: Beast's parser core with the fields,
// the framing rules and the body kept by this package.
//
// It fills a Request as the bytes arrive and refuses, with an error code
// rather than an exception: header or trailer fields beyond the header limit
// (a single huge field or name too), any Transfer-Encoding other than one
// final "chunked" (which would leave the body to be read as the next
// request), and a body beyond the limit set once the header is known. The
// body grows with the bytes that arrive; a declared length reserves nothing.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/http/message.h"

namespace vivodareze::http {

class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  RequestParser(Request& request, size_t max_header_bytes);

  // Beast's put, except that after a chunked body asked for more it is not
  // called again until the bytes it kept can hold a whole last chunk: given
  // fewer, Beast 1.81 trips an assertion on a final chunk that arrives
  // split ("0\r\n", "\r", "\n"), which ends a build with assertions. Those
  // bytes are never consumed, so asking for more is always the right answer.
  std::size_t put(boost::asio::const_buffer buffer, error_code& ec);

  // The body limit, set after the header (a declared length above it has
  // already been refused by the caller).
  void set_max_body(uint64_t n) { max_body_ = n; }
  // Whether a body follows the header (a length above zero, or chunked).
  bool expects_body() const;
  // Whether the client asked to be invited with "100 Continue".
  bool expects_continue() const { return expect_continue_; }
  std::string TakeBody() { return std::move(body_); }
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  unsigned version() const { return version_; }

 private:
  void on_request_impl(boost::beast::http::verb method, string_view method_str, string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, string_view name_string, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length, error_code& ec) override;
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override;
  void on_finish_impl(error_code& ec) override;

  bool Append(string_view data, error_code& ec);

  Request& request_;
  const size_t max_header_bytes_;
  uint64_t max_body_ = 0;
  std::string body_;
  size_t trailer_bytes_ = 0;
  int transfer_encodings_ = 0;
  bool chunked_te_ = false;
  bool in_trailer_ = false;
  bool expect_continue_ = false;
  bool chunk_needs_more_ = false;
  unsigned version_ = 11;
};

}  // namespace vivodareze::http
