#include "platform/http/request_parser.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

namespace vivodareze::http {

namespace bhttp = boost::beast::http;

RequestParser::RequestParser(Request& request, size_t max_header_bytes)
    : request_(request), max_header_bytes_(max_header_bytes) {
  header_limit(static_cast<std::uint32_t>(std::min<size_t>(max_header_bytes, UINT32_MAX)));
  // The route's limit applies once the header is known; the parser's own
  // length check is not wanted.
  body_limit(boost::none);
}

namespace {
// "0\r\n\r\n": the shortest end of a chunked body, and what Beast's parser
// takes for granted once it has seen the last chunk's line.
constexpr size_t kLastChunkBytes = 5;
}  // namespace

std::size_t RequestParser::put(boost::asio::const_buffer buffer, error_code& ec) {
  if (chunk_needs_more_ && buffer.size() < kLastChunkBytes) {
    ec = bhttp::error::need_more;
    return 0;
  }
  size_t used = basic_parser::put(buffer, ec);
  chunk_needs_more_ = ec == bhttp::error::need_more && is_header_done() && chunked();
  return used;
}

bool RequestParser::expects_body() const {
  if (chunked()) return true;
  auto length = content_length();
  return length && *length > 0;
}

void RequestParser::on_request_impl(bhttp::verb, string_view method_str, string_view target, int version,
                                    error_code&) {
  version_ = static_cast<unsigned>(version);
  request_.method.assign(method_str.data(), method_str.size());
  request_.target.assign(target.data(), target.size());
}

void RequestParser::on_field_impl(bhttp::field name, string_view name_string, string_view value, error_code& ec) {
  if (in_trailer_) {
    // Trailer fields are not kept, only bounded like the header.
    trailer_bytes_ += name_string.size() + value.size() + 4;
    if (trailer_bytes_ > max_header_bytes_) ec = bhttp::error::header_limit;
    return;
  }
  if (name == bhttp::field::transfer_encoding) {
    ++transfer_encodings_;
    chunked_te_ = boost::beast::iequals(value, "chunked");
  } else if (name == bhttp::field::expect) {
    expect_continue_ = boost::beast::iequals(value, "100-continue");
  }
  request_.headers.Add(std::string_view(name_string.data(), name_string.size()),
                       std::string_view(value.data(), value.size()));
}

void RequestParser::on_header_impl(error_code& ec) {
  // Only a single, final "chunked" frames a body this server can read; any
  // other coding (or a list) would leave the body to be taken for the next
  // request.
  if (transfer_encodings_ > 1 || (transfer_encodings_ == 1 && !chunked_te_)) {
    ec = bhttp::error::bad_transfer_encoding;
  }
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) {}

bool RequestParser::Append(string_view data, error_code& ec) {
  if (data.size() > max_body_ - body_.size()) {
    ec = bhttp::error::body_limit;
    return false;
  }
  body_.append(data.data(), data.size());
  return true;
}

std::size_t RequestParser::on_body_impl(string_view body, error_code& ec) {
  return Append(body, ec) ? body.size() : 0;
}

void RequestParser::on_chunk_header_impl(std::uint64_t size, string_view, error_code& ec) {
  if (size == 0) {
    in_trailer_ = true;
    return;
  }
  if (size > max_body_ - body_.size()) ec = bhttp::error::body_limit;
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  return Append(body, ec) ? body.size() : 0;
}

void RequestParser::on_finish_impl(error_code&) {}

}  // namespace vivodareze::http
