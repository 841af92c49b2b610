#include "cluster-emulator/routes.h"

#include "cluster-emulator/answer.h"

namespace vivodareze::emulator {

void Routes::Add(std::string_view method, std::string_view pattern, http::RouteHandler handler) {
  (void)router_.Handle(method, std::string("/_db/:db") + std::string(pattern), handler);
  (void)router_.Handle(method, pattern, std::move(handler));
}

void Routes::AddPlain(std::string_view method, std::string_view pattern, http::RouteHandler handler) {
  (void)router_.Handle(method, pattern, std::move(handler));
}

std::string DatabaseOf(const http::Params& params) {
  std::string db = params.ByName("db");
  return db.empty() ? "_system" : db;
}

std::optional<json::Value> ParseBody(http::ResponseWriter& w, const http::Request& r) {
  auto v = json::Parse(r.body);
  if (!v) {
    WriteError(w, 400, kErrorCorruptedJson, "invalid JSON in the request body: " + v.error().Text());
    return std::nullopt;
  }
  return std::move(*v);
}

}  // namespace vivodareze::emulator
