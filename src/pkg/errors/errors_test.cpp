/*
 * Checks the aggregate, the building functions and the classifiers on errors made in memory,
 * without network or database. The classifier test nests the runtime's error types as a real
 * failure would and runs every classifier on each nesting, so a wrong yes is caught as well as a
 * missed one.
 */
#include "pkg/errors/errors.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "platform/runtime/context.h"

namespace vivodareze::errors {
namespace {

// A database client's wrapper of a transport error that failed after the
// request was written: it holds the error without being its cause.
class WrittenRequestError : public ErrorNode {
 public:
  explicit WrittenRequestError(Error err) : err_(std::move(err)) {}
  std::string Text() const override { return err_.Text(); }
  // Search finds the held error through this, while Cause stops at the wrapper.
  Error LibraryWrapped() const override { return err_; }

 private:
  Error err_;
};

TEST(AggregateError, TextAndAsErrorByCount) {
  AggregateError none;
  EXPECT_EQ(none.Error(), "no errors");
  EXPECT_FALSE(none.AsError());

  const Error a = New("a");
  AggregateError one = none.Add(a);
  EXPECT_TRUE(none.errors().empty());  // adding yields a new value
  EXPECT_EQ(one.Error(), "a");
  EXPECT_EQ(one.AsError(), a);  // that very error, not a wrapper

  // `one` still holds one error after this, since Add works on a copy.
  AggregateError two = one.Add(New("b"));
  EXPECT_EQ(two.Error(), "a, ...");
  Error as_error = two.AsError();
  EXPECT_EQ(as_error.Text(), "a, ...");
  // Two errors no longer fit in one, so AsError wraps the whole aggregate, and the complete list
  // can be recovered from the node although the text names just the first.
  auto* node = As<AggregateErrorNode>(as_error);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->aggregate().errors().size(), 2u);
}

TEST(Building, NoErrorStaysNoErrorAndTextsCompose) {
  EXPECT_FALSE(WithMessage(Error(), "x"));
  EXPECT_FALSE(WithMessagef(Error(), "x {}", 1));
  EXPECT_FALSE(WithStack(Error()));
  EXPECT_FALSE(Wrap(Error(), "x"));
  EXPECT_FALSE(Wrapf(Error(), "x {}", 1));
  const Error inner = New("refused");
  // Texts are joined from the outside in: "Refresh failed", then "dial a:1", then "refused". The
  // stack layer between them adds no text.
  Error e = Wrapf(WithStack(WithMessagef(inner, "dial {}", "a:1")), "Refresh {}", "failed");
  EXPECT_EQ(e.Text(), "Refresh failed: dial a:1: refused");
  EXPECT_EQ(Cause(e), inner);
}

// One bit for each classifier lets a single number hold the full answer: a reset connection, which
// is also temporary, gives 16 + 2 = 18.
constexpr unsigned kTimeout = 1, kTemporary = 2, kEOF = 4, kRefused = 8, kReset = 16, kCanceled = 32,
                   kDeadline = 64;

unsigned Classify(const Error& e) {
  return (IsTimeout(e) ? kTimeout : 0) | (IsTemporary(e) ? kTemporary : 0) | (IsEOF(e) ? kEOF : 0) |
         (IsConnectionRefused(e) ? kRefused : 0) | (IsConnectionReset(e) ? kReset : 0) |
         (IsContextCanceled(e) ? kCanceled : 0) | (IsContextDeadlineExpired(e) ? kDeadline : 0);
}

// Short builders keep the nesting readable in the table: NetOp(Syscall(Sys(code))) is a system
// error inside a system-call error inside a network error.
Error Sys(int code) { return MakeError<SystemError>(code); }
Error NetOp(Error err) { return MakeError<NetOpError>("read", "tcp", "127.0.0.1:8529", std::move(err)); }
Error URL(Error err) { return MakeError<URLError>("Get", "https://127.0.0.1:8529/_api/version", std::move(err)); }
Error Syscall(Error err) { return MakeError<SyscallError>("connect", std::move(err)); }

TEST(Classifiers, Table) {
  // In the row with causes between the wrappers, Search strips "outer" to reach the URL error,
  // peels that, strips "inner" to reach the network error, peels again and strips the stack to
  // find ErrEOF. End of input is matched by identity, so New("EOF") does not count. The
  // written-request row with a time-out expects 0 because IsTimeout and IsTemporary ask the
  // innermost cause, here the wrapper itself, and do not peel.
  struct Case {
    const char* name;
    Error err;
    unsigned want;
  } cases[] = {
      {"no error", Error(), 0},
      {"plain error", New("boom"), 0},
      {"a plain error with the text EOF is not the end of input", New("EOF"), 0},
      {"end of input", ErrEOF, kEOF},
      {"message around stack around end of input", WithMessage(WithStack(ErrEOF), "reading body"), kEOF},
      {"URL error around network error around end of input", URL(NetOp(ErrEOF)), kEOF},
      {"causes between the wrappers", Wrap(URL(Wrap(NetOp(WithStack(ErrEOF)), "inner")), "outer"), kEOF},
      {"DNS configuration error", MakeError<DNSConfigError>(ErrEOF), kEOF},
      {"database client's written-request wrapper", WithStack(MakeError<WrittenRequestError>(URL(ErrEOF))), kEOF},
      {"refused", Sys(ECONNREFUSED), kRefused},
      {"refused inside dial", Wrap(NetOp(Syscall(Sys(ECONNREFUSED))), "dial"), kRefused},
      {"reset is temporary", NetOp(Syscall(Sys(ECONNRESET))), kReset | kTemporary},
      {"reset code answers refused with false", WithMessage(Sys(ECONNRESET), "x"), kReset | kTemporary},
      {"timed-out system call", Sys(ETIMEDOUT), kTimeout | kTemporary},
      {"message around a network time-out", WithMessage(NetOp(MakeError<TimeoutError>("i/o timeout")), "x"),
       kTimeout | kTemporary},
      {"a time-out behind a cause is not looked through by IsTimeout",
       MakeError<WrittenRequestError>(NetOp(Sys(ETIMEDOUT))), 0},
      {"cancelled", WithStack(ErrCanceled), kCanceled},
      {"deadline exceeded", Wrap(ErrDeadlineExceeded, "fetch"), kDeadline | kTimeout | kTemporary},
      {"deadline inside a URL error", URL(ErrDeadlineExceeded), kDeadline | kTimeout | kTemporary},
      {"cancelled with another cause", New("stopped by signal"), 0},
  };
  for (const auto& c : cases) {
    // Comparing the whole number makes an unexpected extra bit fail the row; the name tells which
    // row it was.
    EXPECT_EQ(Classify(c.err), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vivodareze::errors
