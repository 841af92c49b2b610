// Which answers of the direct queue's fetch and commit the fault proxy
// loses: a seeded share of each, so that a test of the whole system sees
// lost deliveries on a loopback network that loses nothing, and the same
// seed replays the same losses.
//
// Its text form: "fetch=0.1,commit=0.1,seed=42" (any of the three; shares in
// [0, 1], the seed an unsigned integer, 1 when not given).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>

#include "platform/runtime/error.h"

namespace vivodareze::faultproxy {

class Faults {
 public:
  // What happens to one commit.
  enum class CommitFate {
    kPass,
    // The commit is never carried out and its answer is lost.
    kLostRequest,
    // The commit is carried out but its answer is lost: the reader retries
    // an offset that is freed already.
    kLostAnswer,
  };

  // The faults of a text form; null for an empty text (none).
  static Result<std::shared_ptr<Faults>> Parse(std::string_view text);

  // Whether the answer to this fetch is lost (the fetch itself reads only;
  // the messages stay held until they are committed).
  bool DropFetch();
  CommitFate DecideCommit();

  // "fetch=0.1,commit=0.1,seed=42", for the log.
  std::string Describe() const;

 private:
  Faults(double fetch, double commit, uint64_t seed);

  const double fetch_;
  const double commit_;
  const uint64_t seed_;
  std::mutex mu_;
  std::mt19937_64 random_;
};

}  // namespace vivodareze::faultproxy
