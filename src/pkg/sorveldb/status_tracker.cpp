/*
 * Sorts the result of each call to a peer into success, 503, other database error or other
 * failure, and decides whether it is counted and logged. Track and TrackAndLog both end in track,
 * which keeps two run lengths under one mutex: 503 answers in a row, and repeats of the same other
 * failure. A result of one sort ends the run of the other, so a limit applies to unbroken
 * repetition. Failures outside the database's own errors go on to logOther, which picks the
 * counter label and the message. The functions at the end build trackers with their limits on
 * counter vectors that live as long as the process.
 */
#include "pkg/sorveldb/status_tracker.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "metrics/metrics.h"
#include "pkg/errors/errors.h"
#include "pkg/sorveldb/errors.h"

namespace vivodareze::sorveldb {

// Zero means "not set" here, while track takes a limit of 0 as "log every time". With {7, 0} and
// defaults 5 and 3 the result is {7, 3}.
void StatusTrackerOptions::setDefaults(int unavailable_limit, int other_limit) {
  if (RecentUnavailableLimit == 0) RecentUnavailableLimit = unavailable_limit;
  if (RecentOtherLimit == 0) RecentOtherLimit = other_limit;
}

namespace {

// Falls back to the mangled name when demangling fails. The text comes from malloc, so it is
// copied and then freed; free accepts null.
std::string Demangle(const char* name) {
  int status = 0;
  char* text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && text != nullptr ? text : name;
  std::free(text);
  return out;
}

// The name of the type of the innermost cause.
std::string ErrorType(const Error& err) {
  // The local keeps the cause alive while node refers into it. Dereferencing the node makes typeid
  // give the dynamic type. err must hold an error.
  Error cause = Cause(err);
  const ErrorNode& node = *cause.node();
  return Demangle(typeid(node).name());
}

// Where the error was made or first passed a stack wrapper.
std::string StackOf(const Error& err) {
  std::string where;
  // Walks from the outermost wrapper inwards, so the outer places come first, one per line. Errors
  // that carry no location are passed over.
  for (Error e = err; e; e = Unwrap(e)) {
    const std::source_location* loc = nullptr;
    if (auto* s = dynamic_cast<const StackError*>(e.node())) loc = &s->where();
    if (auto* p = dynamic_cast<const PlainError*>(e.node())) loc = &p->where();
    if (loc == nullptr) continue;
    if (!where.empty()) where += "\n";
    where += fmt::format("{}:{}", loc->file_name(), loc->line());
  }
  return where;
}

}  // namespace

void statusTracker::track(bool force, const log::Logger& log, const Error& err) {
  std::lock_guard lock(mutex_);
  if (!err) {
    recentUnavailable_ = 0;
    lastOtherError_.clear();
    return;
  }
  // Must come before the database error test: a 503 can itself be a database error and would
  // otherwise return there uncounted.
  if (IsServiceUnavailable(err)) {
    recentUnavailable_++;
    lastOtherError_.clear();
    counters_->WithLabelValues({"503"}).Inc();
    // Strictly greater: with a limit of 50 the 51st answer in a row warns, and the count then
    // starts again from 0.
    bool exceeded = recentUnavailable_ > options_.RecentUnavailableLimit;
    if (exceeded) recentUnavailable_ = 0;
    if (exceeded || force) log.Warn().Err(err).Msgf("{} unavailable", subject_);
    return;
  }
  // The peer answered, so this ends both runs just as a success does.
  if (IsSorvelError(err)) {
    recentUnavailable_ = 0;
    lastOtherError_.clear();
    return;
  }
  // The described text is both what gets logged and what is compared with the previous failure.
  Error described = DescribeError(err);
  recentUnavailable_ = 0;
  std::string text = described.Text();
  if (text == lastOtherError_) {
    recentOther_++;
  } else {
    lastOtherError_.clear();
    recentOther_ = 0;
  }
  // A new text differs from the cleared lastOtherError_ and is logged at once. With a limit of 50,
  // repeats 1 to 50 stay quiet and the 51st is logged; with 0 each repeat is.
  bool changed_or_exceeding = text != lastOtherError_ || recentOther_ > options_.RecentOtherLimit;
  if (force || changed_or_exceeding) logOther(log, described);
  if (changed_or_exceeding) recentOther_ = 0;
  lastOtherError_ = std::move(text);
}

void statusTracker::logOther(const log::Logger& log, const Error& err) {
  struct Class {
    bool (*test)(const Error&);
    const char* code;
    const char* message;
  };
  // The first matching row wins, so the broad timeout and temporary tests stand last and a
  // narrower class keeps its own code.
  static const Class kClasses[] = {
      {[](const Error& e) { return IsRequestTimeout(e); }, "408", "{} timeout (408)"},
      {errors::IsEOF, "EOF", "{} connection error"},
      {errors::IsConnectionRefused, "ECONNREFUSED", "{} connection refused"},
      {errors::IsConnectionReset, "ECONNRESET", "{} connection reset"},
      {errors::IsContextCanceled, "CANCELED", "{} context canceled"},
      {errors::IsContextDeadlineExpired, "EXPIRED", "{} context deadline expired"},
      {errors::IsTimeout, "timeout", "{} timeout (other)"},
      {errors::IsTemporary, "temporary", "Temporary {} error"},
  };
  for (const Class& c : kClasses) {
    if (!c.test(err)) continue;
    // Incremented only when the failure is logged, unlike the 503 count, so repeats held back by
    // the limit do not show in this counter.
    counters_->WithLabelValues({c.code}).Inc();
    log.Warn().Err(err).Msgf(fmt::runtime(c.message), subject_);
    return;
  }
  counters_->WithLabelValues({"unknown"}).Inc();
  log.Warn().Err(err).Str("stack", StackOf(err)).Str("error-type", ErrorType(err)).Msgf("Unknown {} error", subject_);
}

std::shared_ptr<StatusTracker> NewStatusTracker(std::string subject, std::shared_ptr<prom::CounterVec> counters,
                                                StatusTrackerOptions options) {
  return std::make_shared<statusTracker>(options, std::move(counters), std::move(subject));
}

std::shared_ptr<prom::CounterVec> AgencyUnavailableCounters() {
  // The static makes registration happen once, even when several threads make the first call
  // together.
  static const auto counters = metrics::MustRegisterCounterVec(
      "cluster", "agency_unavailable", "Number of times the agency is unavailable", {"code"});
  return counters;
}

std::shared_ptr<prom::CounterVec> CoordinatorUnavailableCounters() {
  static const auto counters = metrics::MustRegisterCounterVec(
      "cluster", "coordinator_unavailable", "Number of times a coordinator is unavailable", {"code"});
  return counters;
}

std::shared_ptr<prom::CounterVec> DBServerUnavailableCounters() {
  static const auto counters = metrics::MustRegisterCounterVec(
      "cluster", "dbserver_unavailable", "Number of times a dbserver is unavailable", {"code"});
  return counters;
}

StatusTracker& AgencyTracker() {
  static const auto tracker = NewStatusTracker("Agency", AgencyUnavailableCounters(), {50, 50});
  return *tracker;
}

StatusTracker& CoordinatorTracker() {
  // Warns on the sixth 503 in a row and on every other failure that is no database error.
  static const auto tracker = NewStatusTracker("Coordinator", CoordinatorUnavailableCounters(), {5, 0});
  return *tracker;
}

// Each tracker has its own runs, but all of them add to the same counter vector.
std::shared_ptr<StatusTracker> NewDBServerTracker() {
  return NewStatusTracker("DBServer", DBServerUnavailableCounters(), {5, 0});
}

}  // namespace vivodareze::sorveldb
