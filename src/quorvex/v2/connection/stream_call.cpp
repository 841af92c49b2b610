/*
 * Opens a streamed reply and hands it over untouched when its status is allowed; otherwise it
 * drains a bounded part of the body, closes it and turns status and text into the database's
 * error.
 */
#include "quorvex/v2/connection/stream_call.h"

#include <algorithm>

#include "quorvex/v2/sorveldb/shared/response.h"

namespace vivodareze::quorvex::v2::connection {
namespace {

std::string ReadBounded(httpclient::Body& body, size_t limit) {
  std::string out;
  // The limit is tested between chunks and a chunk is kept whole, so the text may pass the limit
  // by part of the last one.
  while (out.size() < limit) {
    auto piece = body.ReadChunk();
    if (!piece) break;
    out += *piece;
  }
  return out;
}

}  // namespace

Error AnswerError(const Connection& conn, const Response& response, std::string_view body) {
  sorveldb::shared::Response envelope;
  // A body that does not decode leaves the envelope as far as it got.
  if (!body.empty()) (void)conn.Decoder(response.Content()).Decode(body, Into(envelope));
  return sorveldb::shared::SorvelErrorWithCode(envelope.Envelope, response.Code());
}

Result<StreamReply> StreamCall(const Context& ctx, Connection& conn, Request& request, const std::vector<int>& allowed,
                               bool decode_error) {
  auto reply = conn.Stream(ctx, request);
  if (!reply) return reply;
  if (std::find(allowed.begin(), allowed.end(), reply->response.Code()) != allowed.end()) return reply;
  std::string body = ReadBounded(*reply->body, kErrorBodyBytes);
  reply->body->Close();
  // With decode_error false the body has still been read and closed above; its text is just not
  // decoded.
  return Failure(AnswerError(conn, reply->response, decode_error ? body : std::string_view()));
}

}  // namespace vivodareze::quorvex::v2::connection
