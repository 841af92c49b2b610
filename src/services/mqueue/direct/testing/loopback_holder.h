// For tests and benchmarks: a local direct queue served over HTTP on the
// project's REST server with the direct-queue routes that a reader in the
// other data center calls (topic endpoint, token renewal, fetch, commit).
// One holder stands for the masters and the worker that holds the topics, so
// that the remote queue runs its whole fetch and commit loop over HTTP.
// GET "/_test/bytes/:size" answers that many bytes, for raw HTTP figures.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/error.h"
#include "services/mqueue/direct/local.h"

namespace vivodareze::services::mqueue::direct::testing {

class LoopbackHolder {
 public:
  struct Options {
    // How long a fetch waits for messages when none is held.
    Duration fetch_timeout = std::chrono::seconds(1);
    // Time to live answered with every topic token and renewed master token.
    Duration topic_token_ttl = std::chrono::hours(1);
    Duration master_token_ttl = std::chrono::hours(24);
    // The client token the masters accept at first.
    std::string master_token = "master-token";
    // A fetch waits on a handler thread instead of being held without one,
    // as before held fetches were (for side-by-side figures); the
    // environment's VZ_HOLDER_WAITING_FETCH=1 sets it too.
    bool waiting_fetch = false;
    // Endpoints the topic endpoint names before the holder's own (a
    // reader that cannot reach them goes on to the next).
    std::vector<std::string> endpoints_before;
  };

  static Result<std::unique_ptr<LoopbackHolder>> Start(std::shared_ptr<DirectLocalMQ> local, Options options);
  static Result<std::unique_ptr<LoopbackHolder>> Start(std::shared_ptr<DirectLocalMQ> local) {
    return Start(std::move(local), Options{});
  }
  ~LoopbackHolder();

  // "http://127.0.0.1:<port>".
  std::string URL() const;
  const Options& options() const { return options_; }

  // Requests that reached a route ("endpoint", "renew", "messages",
  // "commit"), counted before authentication.
  int Requests(std::string_view route);
  // The next `count` requests of the route answer `status` after
  // authentication, without doing anything.
  void FailNext(std::string_view route, int status, int count = 1);
  // The next `count` commits are carried out, then answered 503, as when
  // the answer is lost on the way back.
  void LoseNextCommitAnswers(int count = 1);
  // Every topic token or master token stops being valid (401 afterwards).
  void RevokeTopicTokens();
  void RevokeMasterTokens();
  void RevokeMasterToken(const std::string& token);
  // The token the last renewal was asked for.
  std::string LastRenewedToken();

  struct State;

 private:
  explicit LoopbackHolder(std::shared_ptr<State> state) : state_(std::move(state)) {}

  Options options_;
  std::shared_ptr<State> state_;
  // The server's handler refers to the router: it lives as long as the server.
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
};

}  // namespace vivodareze::services::mqueue::direct::testing
