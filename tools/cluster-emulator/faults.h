// Fault switches of one emulated server: what tests turn on to see how the
// clients cope with a cluster in trouble.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "platform/json/value.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/error.h"

namespace vivodareze::emulator {

// Connection faults work below HTTP: the server's listener is swapped for
// one that closes every connection at once, or after reading one request.
enum class CloseMode { kNone, kBeforeRead, kAfterRead };

struct Faults {
  // Answer 503 with errorNum 1496, as a server that is not the leader does.
  bool not_leader = false;
  // Answer `prefix_status` to every path that starts with `status_prefix`.
  std::string status_prefix;
  int prefix_status = 0;
  // Wait this long before answering.
  Duration delay{};
  CloseMode close = CloseMode::kNone;
  // Answer `fail_status` to the next `fail_next` requests.
  int fail_next = 0;
  int fail_status = 503;
};

// The JSON form used by "/_emulator/faults":
// {"notLeader":true,"status":{"prefix":"/_api/","code":500},"delayMs":100,
//  "close":"none"|"beforeRead"|"afterRead","failNext":{"count":2,"code":503}}
Result<Faults> ParseFaults(const json::Value& v);
std::string FaultsToJSON(const Faults& f);

// What one request meets.
struct FaultDecision {
  Duration delay{};
  int status = 0;  // 0: answer normally
  int error_num = 0;
  std::string message;
};

class FaultSwitch {
 public:
  Faults Get() const;
  void Set(Faults f);
  // Decides for one request; counts it against "fail the next N".
  FaultDecision Take(std::string_view path);

 private:
  mutable std::mutex mu_;
  Faults faults_;
};

}  // namespace vivodareze::emulator
