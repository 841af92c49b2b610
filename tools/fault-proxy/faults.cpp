/*
 * Turns a text such as "fetch=0.1,commit=0.1" into shares checked to lie in [0, 1], then draws
 * from one seeded generator to decide which calls are lost. Fetches and commits take their numbers
 * from that same generator under one mutex, so what a seed yields for a given call depends on the
 * order in which the calls arrive.
 */
#include "fault-proxy/faults.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace vivodareze::faultproxy {
namespace {

Error badText(std::string_view text, std::string_view why) {
  return New(fmt::format("invalid faults \"{}\": {}", text, why));
}

}  // namespace

Faults::Faults(double fetch, double commit, uint64_t seed)
    : fetch_(fetch), commit_(commit), seed_(seed), random_(seed) {}

// An empty text succeeds with a null pointer, so callers test the result first and the pointer
// second. A name given twice keeps its last value.
Result<std::shared_ptr<Faults>> Faults::Parse(std::string_view text) {
  if (text.empty()) return std::shared_ptr<Faults>();
  double fetch = 0, commit = 0;
  uint64_t seed = 1;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) return Failure(badText(text, fmt::format("\"{}\" has no value", item)));
    const std::string_view name = item.substr(0, eq), value = item.substr(eq + 1);
    const char* end = value.data() + value.size();
    if (name == "seed") {
      auto [p, ec] = std::from_chars(value.data(), end, seed);
      if (ec != std::errc() || p != end || value.empty()) return Failure(badText(text, "the seed is no unsigned integer"));
      continue;
    }
    double* share = name == "fetch" ? &fetch : name == "commit" ? &commit : nullptr;
    if (share == nullptr) return Failure(badText(text, fmt::format("unknown name \"{}\"", name)));
    auto [p, ec] = std::from_chars(value.data(), end, *share);
    // from_chars also reads "nan"; the negated range test refuses it, because NaN compares false
    // with both bounds. The test of p refuses trailing text, as in "0.1x".
    if (ec != std::errc() || p != end || value.empty() || !(*share >= 0 && *share <= 1)) {
      return Failure(badText(text, fmt::format("the share of {} is no number from 0 to 1", name)));
    }
  }
  return std::shared_ptr<Faults>(new Faults(fetch, commit, seed));
}

bool Faults::DropFetch() {
  std::lock_guard lock(mu_);
  return std::uniform_real_distribution<double>(0, 1)(random_) < fetch_;
}

Faults::CommitFate Faults::DecideCommit() {
  std::lock_guard lock(mu_);
  if (!(std::uniform_real_distribution<double>(0, 1)(random_) < commit_)) return CommitFate::kPass;
  // A second draw, made only for a commit already chosen to be lost, splits the share in half:
  // with commit=0.1, about 5 in 100 commits lose the request and 5 the answer.
  return std::bernoulli_distribution(0.5)(random_) ? CommitFate::kLostAnswer : CommitFate::kLostRequest;
}

std::string Faults::Describe() const {
  return fmt::format("fetch={},commit={},seed={}", fetch_, commit_, seed_);
}

}  // namespace vivodareze::faultproxy
