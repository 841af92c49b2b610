// Exponential back-off, two flavours.
//
// Backoff computes the delay for the n-th attempt of a loop from a minimum, a
// maximum and a factor, optionally with jitter; its attempt counter advances
// atomically. ExponentialBackOff draws randomised, growing pauses for a retry
// loop and says when the time spent retrying has run out.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/runtime/clock.h"

namespace vivodareze::backoffkit {

// Uniform random numbers in [0, 1).
using RandomSource = std::function<double()>;

// A thread-local generator seeded from the system's entropy source.
double DefaultRandom();

class Backoff {
 public:
  // Settings; zero or less means the default (100 ms, 10 s, factor 2).
  Duration Min{};
  Duration Max{};
  double Factor = 0;
  bool Jitter = false;
  // Source for the jitter; empty means DefaultRandom.
  RandomSource Random;

  Backoff() = default;
  Backoff(Duration min, Duration max, double factor, bool jitter)
      : Min(min), Max(max), Factor(factor), Jitter(jitter) {}
  Backoff(const Backoff& other);
  Backoff& operator=(const Backoff& other);

  // The delay for the current attempt; advances the attempt counter.
  Duration Next();
  // The delay for attempt n (counted from 0); does not touch the counter.
  Duration ForAttempt(double attempt) const;
  void Reset() { attempt_.store(0); }
  uint64_t Attempt() const { return attempt_.load(); }

 private:
  std::atomic<uint64_t> attempt_{0};
};

struct ExponentialBackOffSettings {
  Duration initial_interval{};
  double randomization_factor = 0;
  double multiplier = 1;
  Duration max_interval{};
  // Zero means no limit.
  Duration max_elapsed_time{};
};

// Pause k is drawn uniformly from I(k)*(1-rf) to I(k)*(1+rf) + 1 ns, where
// I(1) is the initial interval and I(k+1) = min(I(k)*multiplier, max
// interval); once more than the longest elapsed time has passed since Reset,
// NextBackOff answers stop (nullopt).
class ExponentialBackOff {
 public:
  ExponentialBackOff(ExponentialBackOffSettings settings, Clock& clock, RandomSource random = {});

  // Starts again from the initial interval and counts elapsed time from now.
  void Reset();
  std::optional<Duration> NextBackOff();
  Duration Elapsed() { return clock_.Now() - start_; }
  Clock& clock() { return clock_; }

 private:
  ExponentialBackOffSettings settings_;
  Clock& clock_;
  RandomSource random_;
  Duration current_;
  Time start_;
};

}  // namespace vivodareze::backoffkit
