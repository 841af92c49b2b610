/*
 * Sends HTTP requests below a fixed path prefix by handing each verb to the matching call function
 * of the connection package. Each method first builds its URL through Path, then passes context,
 * connection and output target on and returns the call's Result unchanged. Patch, Post and Put
 * also move an optional body into the call; the other three take none.
 */
#include "quorvex/v2/sorveldb/requests.h"

namespace vivodareze::quorvex::v2::sorveldb {

// Puts the prefix before the caller's parts and lets NewUrl join them: prefix {"a", "b"} with
// parts {"c"} is joined from a, b, c in that order. With empty parts the URL is that of the prefix
// itself.
std::string Requests::Path(const std::vector<std::string>& parts) const {
  // Works on a copy, because prefix_ is shared by later requests and must not grow with the parts
  // of this one.
  std::vector<std::string> all = prefix_;
  all.insert(all.end(), parts.begin(), parts.end());
  return connection::NewUrl(all);
}

Result<connection::Response> Requests::Delete(const Context& ctx, const connection::Target& output,
                                              const std::vector<std::string>& parts) {
  return connection::CallDelete(ctx, *conn_, Path(parts), output);
}
Result<connection::Response> Requests::Get(const Context& ctx, const connection::Target& output,
                                           const std::vector<std::string>& parts) {
  return connection::CallGet(ctx, *conn_, Path(parts), output);
}
Result<connection::Response> Requests::Head(const Context& ctx, const connection::Target& output,
                                            const std::vector<std::string>& parts) {
  return connection::CallHead(ctx, *conn_, Path(parts), output);
}
Result<connection::Response> Requests::Patch(const Context& ctx, const connection::Target& output,
                                             std::optional<connection::BodyValue> input,
                                             const std::vector<std::string>& parts) {
  return connection::CallPatch(ctx, *conn_, Path(parts), output, std::move(input));
}
Result<connection::Response> Requests::Post(const Context& ctx, const connection::Target& output,
                                            std::optional<connection::BodyValue> input,
                                            const std::vector<std::string>& parts) {
  return connection::CallPost(ctx, *conn_, Path(parts), output, std::move(input));
}
Result<connection::Response> Requests::Put(const Context& ctx, const connection::Target& output,
                                           std::optional<connection::BodyValue> input,
                                           const std::vector<std::string>& parts) {
  return connection::CallPut(ctx, *conn_, Path(parts), output, std::move(input));
}

}  // namespace vivodareze::quorvex::v2::sorveldb
