/*
 * Computes growing retry delays in two ways. Backoff derives each delay directly from an attempt
 * number, while ExponentialBackOff carries its current interval from one call to the next. Both
 * calculate in double nanoseconds and use DefaultRandom when no random source was given. Only
 * Backoff's attempt counter is atomic; the other members have no lock.
 */
#include "platform/backoffkit/backoff.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace vivodareze::backoffkit {

double DefaultRandom() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

// An atomic cannot be copied, so both copy operations are written out by hand; a new setting must
// be added to each.
Backoff::Backoff(const Backoff& other)
    : Min(other.Min), Max(other.Max), Factor(other.Factor), Jitter(other.Jitter), Random(other.Random),
      attempt_(other.attempt_.load()) {}

Backoff& Backoff::operator=(const Backoff& other) {
  Min = other.Min;
  Max = other.Max;
  Factor = other.Factor;
  Jitter = other.Jitter;
  Random = other.Random;
  attempt_.store(other.attempt_.load());
  return *this;
}

// fetch_add returns the value before the increment, so the first call is attempt 0 and concurrent
// callers get different attempts.
Duration Backoff::Next() { return ForAttempt(static_cast<double>(attempt_.fetch_add(1))); }

Duration Backoff::ForAttempt(double attempt) const {
  Duration min = Min > Duration::zero() ? Min : milliseconds(100);
  Duration max = Max > Duration::zero() ? Max : seconds(10);
  if (min >= max) return max;
  double factor = Factor > 0 ? Factor : 2;
  double min_ns = static_cast<double>(min.count());
  double d = min_ns * std::pow(factor, attempt);
  if (Jitter) {
    double r = Random ? Random() : DefaultRandom();
    // If the power overflowed to infinity, r = 0 makes this NaN; the negated comparison below
    // catches that too and answers max.
    d = min_ns + r * (d - min_ns);
  }
  // 2^63 and above (and infinity) do not fit a duration.
  if (!(d < 9.223372036854775807e18)) return max;
  // The lower bound matters for a factor below 1: 100 ms at factor 0.5 would give 50 ms for
  // attempt 1 and is raised to 100 ms.
  return std::clamp(Duration(static_cast<int64_t>(d)), min, max);
}

ExponentialBackOff::ExponentialBackOff(ExponentialBackOffSettings settings, Clock& clock, RandomSource random)
    : settings_(settings), clock_(clock), random_(std::move(random)) {
  Reset();
}

void ExponentialBackOff::Reset() {
  current_ = settings_.initial_interval;
  start_ = clock_.Now();
}

std::optional<Duration> ExponentialBackOff::NextBackOff() {
  if (settings_.max_elapsed_time != Duration::zero() && Elapsed() > settings_.max_elapsed_time) return std::nullopt;
  double current = static_cast<double>(current_.count());
  double delta = settings_.randomization_factor * current;
  double low = current - delta;
  double high = current + delta;
  double r = random_ ? random_() : DefaultRandom();
  // The extra 1 offsets the truncation, so that the top of the range can be drawn as well.
  auto pause = Duration(static_cast<int64_t>(low + r * (high - low + 1)));

  double max_interval = static_cast<double>(settings_.max_interval.count());
  if (current >= max_interval / settings_.multiplier) {
    current_ = settings_.max_interval;
  } else {
    current_ = Duration(static_cast<int64_t>(current * settings_.multiplier));
  }
  return pause;
}

}  // namespace vivodareze::backoffkit
