// The smallest connection an agency poll needs, and a JSON executor over it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/json/json.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"

namespace vivodareze::agencykit::conn {

// One answer: the body as received (none when the peer sent no body) and the
// HTTP status.
struct Answer {
  std::optional<std::string> body;
  int status = 0;
};

class Connection {
 public:
  virtual ~Connection() = default;
  // endpoint: the path with its query; body: none for a request without one.
  virtual Result<Answer> Execute(const Context& ctx, std::string_view method, std::string_view endpoint,
                                 std::optional<std::string> body) = 0;
  // The type name shown when Execute fails.
  virtual std::string TypeName() const = 0;
};
using ConnectionPtr = std::shared_ptr<Connection>;

// A request-metering counter: when a context carries one, the executor adds
// every answer byte it reads to it.
using ReadBytesCounter = std::shared_ptr<std::atomic<uint64_t>>;
extern const ContextKey<ReadBytesCounter> kReadBytesCounter;

// Bytes to a value of Out: json::Read for records, or Out's own reader.
template <class Out>
Result<void> DecodeInto(std::string_view text, Out& out) {
  if constexpr (requires { out.ReadJSON(text); }) {
    return out.ReadJSON(text);
  } else {
    return json::UnmarshalInto(text, out);
  }
}

struct Executed {
  int status = 0;
  bool has_output = false;
};

// Sends one request and decodes the answer; "In" is encoded as JSON (void:
// requests never carry a body).
template <class In, class Out>
class Executor {
 public:
  explicit Executor(ConnectionPtr conn) : conn_(std::move(conn)) {}

  // out is filled when the answer has a body (Executed::has_output).
  Result<Executed> Execute(const Context& ctx, std::string_view method, std::string_view endpoint, const In* input,
                           Out& out) const {
    std::optional<std::string> body;
    if constexpr (!std::is_void_v<In>) {
      if (input != nullptr) {
        auto text = json::Marshal(*input);
        if (!text) return Failure(Wrap(text.error(), "Marshal failed"));
        body = std::move(*text);
      }
    }
    auto answer = conn_->Execute(ctx, method, endpoint, std::move(body));
    if (!answer) return Failure(Wrap(answer.error(), "Execute " + conn_->TypeName() + " failed"));
    if (!answer->body) return Executed{answer->status, false};
    if (const auto* counter = ctx.Value(kReadBytesCounter); counter != nullptr && *counter) {
      (*counter)->fetch_add(answer->body->size());
    }
    Out fresh{};
    auto decoded = DecodeInto(*answer->body, fresh);
    if (!decoded) return Failure(Wrap(decoded.error(), "json Decode failed"));
    out = std::move(fresh);
    return Executed{answer->status, true};
  }

  Result<Executed> ExecuteGet(const Context& ctx, std::string_view endpoint, Out& out) const {
    return Execute(ctx, "GET", endpoint, nullptr, out);
  }

 private:
  ConnectionPtr conn_;
};

}  // namespace vivodareze::agencykit::conn
