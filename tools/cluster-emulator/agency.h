// The agency: the replicated key-value store of an emulated cluster, held
// once and served by every agent.
//
// Writes are lists of transactions [operations, preconditions?, clientId?];
// each transaction is all-or-nothing and, when applied, one numbered entry of
// the agency's log. Keys given a time to live are deleted when it passes,
// and each such deletion is a log entry too. The poll answers the whole
// state, the log from an index, or "nothing new" after a short wait.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cluster-emulator/tree.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/context.h"

namespace vivodareze::emulator {

struct AgencyOptions {
  // Log entries kept for the poll; an older index gets the whole state.
  size_t log_keep = 100000;
  // How long a poll waits for an entry beyond the newest when the request
  // names no "timeout".
  Duration poll_wait = std::chrono::seconds(1);
  // The longest wait a request may ask for.
  Duration max_poll_wait = std::chrono::seconds(60);
  // The clock the poll's wait follows; none: the real clock.
  Clock* clock = nullptr;
};

// An answer of the agency's HTTP interface.
struct AgencyAnswer {
  int status = 200;
  std::string body;
};

class Agency {
 public:
  // `now` is the emulator's clock (tests step it to expire keys).
  Agency(AgencyOptions options, std::function<Time()> now);

  // POST /_api/agency/read: a list of queries, each a list of keys.
  AgencyAnswer Read(std::string_view body);
  // POST /_api/agency/write (transient = false) and /_api/agency/transient.
  // Transient writes change a store of their own that is never logged.
  AgencyAnswer Write(std::string_view body, bool transient);
  // GET /_api/agency/poll.
  AgencyAnswer Poll(const Context& ctx, std::optional<uint64_t> index, std::optional<Duration> timeout);

  // Deletes every key whose time to live has passed, one log entry each.
  void ExpireDue();

  // Direct access for the emulator itself; each change is one log entry.
  uint64_t Set(std::string_view key, Node value);
  uint64_t Delete(std::string_view key);
  // Adds one to an integer key (made 1 when absent); answers the new value.
  int64_t Increment(std::string_view key);
  std::optional<Node> Get(std::string_view key) const;

  uint64_t commit_index() const;
  uint64_t first_kept_index() const;

  // One parsed key operation of a transaction.
  struct Op;

 private:
  struct LogEntry {
    uint64_t index;
    std::string json;  // {"index":n,"query":{...}}
  };

  uint64_t AppendLocked(std::string query_json);
  void ApplyLocked(Node& root, const Op& op, bool logged);
  void ExpireDueLocked();

  AgencyOptions options_;
  std::function<Time()> now_;
  mutable std::mutex mu_;
  std::condition_variable appended_;
  Node root_ = Node::Object();
  Node transient_ = Node::Object();
  uint64_t transient_count_ = 0;
  std::map<std::string, Time> expiry_;  // normal key -> when it goes
  std::deque<LogEntry> log_;
  uint64_t commit_ = 0;
};

}  // namespace vivodareze::emulator
