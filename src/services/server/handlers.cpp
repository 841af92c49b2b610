/*
 * Turns results and errors into HTTP answers and reads small inputs from the path and query. A
 * result goes through sendJSONText or sendJSON; an error goes through handleError, which asks
 * errorStatus for the status and text and passes both to writeError. The JSON answers follow one
 * order: header, status, body. The version, role and health endpoints at the end answer from the
 * server's configuration and its master or worker.
 */
#include "services/server/handlers.h"

#include <cctype>
#include <charconv>

#include "client/status_error.h"
#include "pkg/errors/errors.h"
#include "platform/json/writer.h"
#include "services/server/server.h"

namespace vivodareze::services::server {

Result<void> sendJSONText(http::ResponseWriter& w, int status, const Result<std::string>& text) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  // The status is already written when a failed marshalling is reported, so the error goes to the
  // caller and no body follows.
  if (!text) return Failure(text.error());
  w.Write(*text);
  w.Write("\n");
  return Ok();
}

Result<void> sendJSON(http::ResponseWriter& w, int status) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write("{}");
  return Ok();
}

void writeError(http::ResponseWriter& w, int status, std::string_view message) {
  client::ErrorResponse body{message.empty() ? std::string("Unknown error") : std::string(message)};
  auto text = json::Marshal(body);
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  if (text) w.Write(*text);
}

std::pair<int, std::string> errorStatus(const Error& err) {
  // A status error is looked for first, so its own code wins even if the error also counts as an
  // expired deadline or a cancelled context.
  if (auto [code, ok] = client::IsStatusError(err); ok) return {code, err.Text()};
  if (errors::IsContextDeadlineExpired(err)) return {408, err.Text()};
  if (errors::IsContextCanceled(err)) return {500, "context canceled: " + err.Text()};
  return {500, err.Text()};
}

void handleError(http::ResponseWriter& w, const Error& err) {
  auto [status, text] = errorStatus(err);
  writeError(w, status, text);
}

Error bodyParseError(const Error& decode_error) {
  return WithStack(WithMessage(client::BadRequestError, "Cannot parse request body: " + decode_error.Text()));
}

void answerEmpty(http::ResponseWriter& w, const Result<void>& result) {
  if (!result) return handleError(w, result.error());
  // An empty record as sendJSON writes one.
  (void)sendJSONText(w, 200, std::string("{}"));
}

Result<int64_t> parseInt64(std::string_view text) {
  std::string_view digits = text;
  // from_chars takes a minus sign but not a plus sign.
  const bool plus = digits.starts_with('+');
  // Without its plus sign, "+5" is read as "5". The plus flag then makes a digit mandatory, so
  // "+-5" is refused by the check below.
  if (plus) digits.remove_prefix(1);
  const bool digit_first = !digits.empty() && std::isdigit(static_cast<unsigned char>(digits.front()));
  if (!digit_first && (plus || !digits.starts_with('-'))) {
    return Failure(Errorf("ParseInt: parsing \"{}\": invalid syntax", text));
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The number must reach the text's end before overflow is looked at: "99999999999999999999x" is
  // a syntax error, while the same digits without the x are out of range.
  if (end != digits.data() + digits.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return Failure(Errorf("ParseInt: parsing \"{}\": invalid syntax", text));
  }
  if (ec == std::errc::result_out_of_range) {
    return Failure(Errorf("ParseInt: parsing \"{}\": value out of range", text));
  }
  return value;
}

std::optional<std::string> queryValue(const http::Request& r, std::string_view name) {
  std::string_view q = r.raw_query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    // q moves past the pair before the name is compared, so continue goes on to the next pair.
    // After the last pair q is empty, which ends the loop.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    size_t eq = pair.find('=');
    if (http::PercentDecode(pair.substr(0, eq), true) != name) continue;
    // The split is at the first '=', so "a=b=c" gives "b=c" for a.
    return eq == std::string_view::npos ? std::string() : http::PercentDecode(pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

void Server::notFound(http::ResponseWriter& w, http::Request& r) const {
  requestLog_.Warn().Str("method", r.method).Str("path", r.path).Msg("path not found");
  http::WriteTextError(w, "404 page not found", 404);
}

void Server::getVersion(http::ResponseWriter& w, http::Request&, const http::Params&) const {
  if (versionJSON_.empty()) {
    (void)sendJSON(w, 200, client::VersionInfo{config_.ProjectVersion, config_.ProjectBuild});
    return;
  }
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(versionJSON_);
}

void Server::getRole(http::ResponseWriter& w, http::Request&, const http::Params&) const {
  (void)sendJSON(w, 200, client::RoleInfo{config_.Role});
}

void Server::getHealth(http::ResponseWriter& w, http::Request& r, const http::Params&) const {
  struct Empty {
    static constexpr auto Fields() { return record::Table(); }
  };
  Result<void> health;
  // The master is asked first if both are set; with neither, the answer is 404 with an empty
  // record.
  if (deps_.Master) {
    health = deps_.Master->Health(r.context);
  } else if (deps_.Worker) {
    health = deps_.Worker->Health(r.context);
  } else {
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(404);
    w.Write("{}\n");
    return;
  }
  if (!health) return handleError(w, health.error());
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write("{}\n");
}

}  // namespace vivodareze::services::server
