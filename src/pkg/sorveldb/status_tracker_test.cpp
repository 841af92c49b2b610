/*
 * Drives a tracker through its public interface and checks the two things it produces: lines in a
 * memory log and values in a counter vector. Each harness has its own writer, counters and
 * tracker, so counts start at zero in every case. The tests cover the limit on 503 answers, what
 * restarts a run, forced logging, repeats of the same failure, and the label and message of
 * several failure classes. Expected numbers follow from a limit having to be exceeded, not just
 * reached.
 */
#include "pkg/sorveldb/status_tracker.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/runtime/context.h"
#include "quorvex/errors.h"
#include "quorvex/v2/sorveldb/shared/errors.h"

namespace vivodareze::sorveldb {
namespace {

// A tracker under test with its own counters and a logger that keeps lines.
struct Harness {
  // Shared with the logger's output, so the test can read the lines after the logger has been
  // built from it.
  std::shared_ptr<log::MemoryWriter> writer = std::make_shared<log::MemoryWriter>();
  // Made directly instead of through the package's registered vectors, which would carry counts
  // from one test to the next.
  std::shared_ptr<prom::CounterVec> counters = std::make_shared<prom::CounterVec>(std::vector<std::string>{"code"});
  log::Logger log;
  std::shared_ptr<StatusTracker> tracker;

  Harness(const char* subject, int unavailable_limit, int other_limit) {
    log::LoggerOptions o;
    o.outputs.push_back({log::Format::kJSON, false, writer});
    log = log::Logger(std::move(o));
    tracker = NewStatusTracker(subject, counters, {unavailable_limit, other_limit});
  }
  size_t Lines() const { return writer->Lines().size(); }
  // Needs at least one line, since back() on an empty list is undefined; check Lines() first where
  // that is in doubt.
  std::string Last() const { return writer->Lines().back(); }
  double Count(const char* code) { return counters->WithLabelValues({code}).Value(); }
};

// The extra wrapper makes the tracker find the 503 beneath an outer error.
Error Unavailable() {
  return Wrap(MakeError<::vivodareze::quorvex::v2::sorveldb::shared::SorvelError>(true, 503, 0, "unavailable"), "call");
}
// The system error sits inside a network error, so the class must be found through the nesting.
// Nothing is dialled.
Error Refused() {
  return MakeError<NetOpError>("dial", "tcp", "127.0.0.1:1", MakeError<SystemError>(ECONNREFUSED));
}

TEST(StatusTracker, AgencyUnavailableLoggedOnThe51stAndCountedEachTime) {
  Harness h("Agency", 50, 50);
  // Fifty answers only reach the limit of 50, so nothing is written yet.
  for (int i = 0; i < 50; i++) h.tracker->Track(h.log, Unavailable());
  EXPECT_EQ(h.Lines(), 0u);
  h.tracker->Track(h.log, Unavailable());
  ASSERT_EQ(h.Lines(), 1u);
  EXPECT_NE(h.Last().find("Agency unavailable"), std::string::npos) << h.Last();
  // Counting does not depend on logging: all 51 answers are in the counter though one line was
  // written.
  EXPECT_EQ(h.Count("503"), 51);
  // The count restarted: the next warning comes 51 answers later.
  for (int i = 0; i < 50; i++) h.tracker->Track(h.log, Unavailable());
  EXPECT_EQ(h.Lines(), 1u);
  h.tracker->Track(h.log, Unavailable());
  EXPECT_EQ(h.Lines(), 2u);
}

TEST(StatusTracker, SuccessOrOtherDatabaseErrorRestartsTheCount) {
  // The empty error stands for a success; the 404 is a database error other than 503. Both must
  // have the same effect.
  for (Error reset : {Error(), MakeError<::vivodareze::quorvex::SorvelError>(true, 404, 1202, "gone")}) {
    Harness h("Agency", 50, 50);
    for (int i = 0; i < 30; i++) h.tracker->Track(h.log, Unavailable());
    h.tracker->Track(h.log, reset);
    // Without the reset the run would be 30 + 50 = 80 and would have warned on the way.
    for (int i = 0; i < 50; i++) h.tracker->Track(h.log, Unavailable());
    EXPECT_EQ(h.Lines(), 0u) << reset.Text();
    h.tracker->Track(h.log, Unavailable());
    EXPECT_EQ(h.Lines(), 1u) << reset.Text();
    // A database error is neither logged nor counted.
    EXPECT_EQ(h.Count("503"), 81) << reset.Text();
  }
}

TEST(StatusTracker, TrackAndLogWritesEveryFailure) {
  Harness h("Coordinator", 5, 0);
  // The first 503 is far below the limit of 5, so this line comes from force alone.
  h.tracker->TrackAndLog(h.log, Unavailable());
  EXPECT_EQ(h.Lines(), 1u);
  h.tracker->TrackAndLog(h.log, Refused());
  h.tracker->TrackAndLog(h.log, Refused());
  EXPECT_EQ(h.Lines(), 3u);
}

TEST(StatusTracker, OtherFailuresLoggedWhenNewOrRepeatedPastTheLimit) {
  {
    // Coordinator (limit 0): every occurrence.
    Harness h("Coordinator", 5, 0);
    // The first is new; the second and third each make the repeat count 1, which is over 0.
    for (int i = 0; i < 3; i++) h.tracker->Track(h.log, Refused());
    EXPECT_EQ(h.Lines(), 3u);
    EXPECT_EQ(h.Count("ECONNREFUSED"), 3);
    EXPECT_NE(h.Last().find("Coordinator connection refused"), std::string::npos) << h.Last();
    // This text comes from the described error, which is logged in place of the raw one.
    EXPECT_NE(h.Last().find("Cluster unavailable (conn refused)"), std::string::npos) << h.Last();
  }
  {
    // Agency (limit 50): the first, then every 51 repetitions.
    Harness h("Agency", 50, 50);
    h.tracker->Track(h.log, Refused());
    // The first failure does not count as a repeat, so these bring the repeat count to 50, which
    // is not over the limit.
    for (int i = 0; i < 50; i++) h.tracker->Track(h.log, Refused());
    EXPECT_EQ(h.Lines(), 1u);
    h.tracker->Track(h.log, Refused());
    EXPECT_EQ(h.Lines(), 2u);
    // Another text in between makes the next one new; so does a 404.
    h.tracker->Track(h.log, New("boom"));
    EXPECT_EQ(h.Lines(), 3u);
    EXPECT_NE(h.Last().find("Unknown Agency error"), std::string::npos) << h.Last();
    EXPECT_NE(h.Last().find("error-type"), std::string::npos) << h.Last();
    h.tracker->Track(h.log, Refused());
    // Only the last text is remembered, so after "boom" the refusal is new again although it was
    // seen before.
    EXPECT_EQ(h.Lines(), 4u);
    h.tracker->Track(h.log, MakeError<::vivodareze::quorvex::SorvelError>(true, 404, 0, "x"));
    h.tracker->Track(h.log, Refused());
    // The 404 adds no line but clears the remembered text, so the refusal after it makes line
    // five.
    EXPECT_EQ(h.Lines(), 5u);
    EXPECT_EQ(h.Count("unknown"), 1);
  }
}

TEST(StatusTracker, ClassesOfOtherFailures) {
  struct Case {
    Error err;
    const char* code;
    const char* message;
  };
  // The 408 is built with false as its first argument and is expected to reach the class table
  // instead of ending as a database error.
  const std::vector<Case> cases = {
      {MakeError<::vivodareze::quorvex::SorvelError>(false, 408, 0, ""), "408", "DBServer timeout (408)"},
      {Wrap(ErrEOF, "read"), "EOF", "DBServer connection error"},
      {MakeError<SystemError>(ECONNRESET), "ECONNRESET", "DBServer connection reset"},
      {Wrap(ErrCanceled, "get"), "CANCELED", "DBServer context canceled"},
      {MakeError<TimeoutError>("i/o timeout"), "timeout", "DBServer timeout (other)"},
  };
  for (const Case& c : cases) {
    // A new harness for each case makes the expected count and line number 1, whatever ran before.
    Harness h("DBServer", 5, 0);
    h.tracker->Track(h.log, c.err);
    EXPECT_EQ(h.Count(c.code), 1) << c.message;
    ASSERT_EQ(h.Lines(), 1u) << c.message;
    EXPECT_NE(h.Last().find(c.message), std::string::npos) << h.Last();
  }
}

TEST(StatusTracker, SetDefaultsFillsOnlyZeroLimits) {
  // One limit set and one zero show both branches: 7 is kept, 0 becomes 3.
  StatusTrackerOptions o{7, 0};
  o.setDefaults(5, 3);
  EXPECT_EQ(o.RecentUnavailableLimit, 7);
  EXPECT_EQ(o.RecentOtherLimit, 3);
}

}  // namespace
}  // namespace vivodareze::sorveldb
