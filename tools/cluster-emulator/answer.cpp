/*
 * Builds the JSON replies in two layers: the error text can be had alone, and WriteError sends
 * that same text with its status, so "code" and the HTTP status agree.
 */
#include "cluster-emulator/answer.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "platform/json/writer.h"

namespace vivodareze::emulator {

void WriteJSON(http::ResponseWriter& w, int status, std::string_view body) {
  // Headers go first, since WriteHeader sends the head.
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  w.Write(body);
}

std::string ErrorBody(int status, int error_num, std::string_view message) {
  json::Writer out;
  out.BeginObject();
  out.Key("error");
  out.Bool(true);
  out.Key("code");
  out.Int(status);
  out.Key("errorNum");
  out.Int(error_num);
  out.Key("errorMessage");
  out.String(message);
  out.EndObject();
  return out.Take();
}

void WriteError(http::ResponseWriter& w, int status, int error_num, std::string_view message) {
  WriteJSON(w, status, ErrorBody(status, error_num, message));
}

std::string RFC3339(Time t) {
  // Without the floor, the seconds would print with a fraction; 12:00:00.9 gives 12:00:00Z.
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", std::chrono::floor<std::chrono::seconds>(t));
}

}  // namespace vivodareze::emulator
