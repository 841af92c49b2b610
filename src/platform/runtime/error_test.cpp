/*
 * Checks how errors are built, wrapped, searched and carried in results. The first tests make
 * small chains by hand and examine them by text, cause, identity and node type. The last test
 * drives three helpers that return a Result, to show a failure passing up through callers with or
 * without added context.
 */
#include "platform/runtime/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace vivodareze {
namespace {

class CodeError : public ErrorNode {
 public:
  explicit CodeError(int code) : code(code) {}
  std::string Text() const override { return "code " + std::to_string(code); }
  int code;
};

TEST(Error, WrappersBuildTextAndKeepCause) {
  Error root = New("boom");
  // WithStack adds no text, so only the message stands before the root's; Cause has to take off
  // both wrappers to reach root.
  Error wrapped = Wrap(WithStack(root), "Refresh failed");
  EXPECT_EQ(wrapped.Text(), "Refresh failed: boom");
  EXPECT_EQ(Cause(wrapped), root);
  EXPECT_EQ(WithMessage(wrapped, "outer").Text(), "outer: Refresh failed: boom");
  EXPECT_EQ(WithStack(root).Text(), "boom");
  EXPECT_EQ(Errorf("x={} y={}", 1, "two").Text(), "x=1 y=two");
  EXPECT_EQ(Wrapf(root, "at {}", 3).Text(), "at 3: boom");
}

// Each helper records the line of its caller, never a line of its own.
TEST(Error, LocationsNameTheCaller) {
  Error root = New("boom");
  // Counts back one line to where root was made, so the two statements must stay adjacent; each
  // table row must likewise keep its call and __LINE__ on one line.
  const unsigned made_at = __LINE__ - 1;
  struct Case {
    const char* name;
    Error err;
    unsigned line;
  };
  const Case cases[] = {
      {"New", root, made_at},
      {"Errorf", Errorf("x={}", 1), __LINE__},
      {"Errorf runtime", Errorf(fmt::runtime(std::string("y"))), __LINE__},
      {"WithStack", WithStack(root), __LINE__},
      {"Wrap", Wrap(root, "m"), __LINE__},
      {"Wrapf", Wrapf(root, "m {}", 2), __LINE__},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::source_location where;
    // Only the outermost node is looked at, so Wrap and Wrapf must carry the location there, not
    // deeper in the chain.
    if (auto* plain = dynamic_cast<const PlainError*>(c.err.node())) where = plain->where();
    if (auto* stack = dynamic_cast<const StackError*>(c.err.node())) where = stack->where();
    EXPECT_EQ(where.line(), c.line);
    EXPECT_TRUE(std::string_view(where.file_name()).ends_with("error_test.cpp")) << where.file_name();
  }
}

TEST(Error, WrappersOfNoErrorAreNoError) {
  EXPECT_FALSE(WithMessage(Error(), "x"));
  EXPECT_FALSE(WithStack(Error()));
  EXPECT_FALSE(Wrap(Error(), "x"));
  EXPECT_FALSE(Cause(Error()));
  EXPECT_EQ(Error().Text(), "");
}

TEST(Error, SentinelsCompareByIdentityAlongTheChain) {
  // The texts are equal on purpose: only identity can tell b from a.
  Error a = Sentinel("same text");
  Error b = Sentinel("same text");
  EXPECT_TRUE(Is(Wrap(a, "ctx"), a));
  EXPECT_FALSE(Is(Wrap(a, "ctx"), b));
  // A library wrapper is followed too.
  Error op = MakeError<NetOpError>("read", "tcp", "1.2.3.4:5", ErrEOF);
  EXPECT_TRUE(Is(WithMessage(op, "x"), ErrEOF));
  EXPECT_EQ(op.Text(), "read tcp 1.2.3.4:5: EOF");
}

TEST(Error, AsFindsTypedNodes) {
  Error e = Wrap(MakeError<CodeError>(7), "outer");
  const CodeError* c = As<CodeError>(e);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->code, 7);
  EXPECT_EQ(As<CodeError>(New("plain")), nullptr);
  EXPECT_EQ(As<CodeError>(Error()), nullptr);
}

TEST(Error, CauseStopsAtLibraryWrappers) {
  Error inner = MakeError<SystemError>(ECONNREFUSED);
  Error url = MakeError<URLError>("Get", "http://x", inner);
  // Cause takes off the message but stops at url, although url itself was made around inner.
  EXPECT_EQ(Cause(WithMessage(url, "m")), url);
  EXPECT_EQ(url.Text(), "Get \"http://x\": Connection refused");
}

Result<int> Half(int v) {
  if (v % 2) return Failure(Errorf("{} is odd", v));
  return v / 2;
}

// Only a failure of the first halving gets the prefix: 5 fails at once as "quarter: 5 is odd",
// while 6 halves to 3 and the second call's "3 is odd" is returned as it is.
Result<int> Quarter(int v) {
  auto h = Half(v);
  if (!h) return Failure(Wrap(h.error(), "quarter"));
  return Half(*h);
}

Result<void> Check(int v) {
  // Leaves Check early with Half's error unchanged; the halved value is not used.
  VZ_TRY(Half(v));
  return Ok();
}

TEST(Error, ResultHelpers) {
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_EQ(Quarter(6).error().Text(), "3 is odd");
  EXPECT_EQ(Quarter(5).error().Text(), "quarter: 5 is odd");
  EXPECT_TRUE(Check(2));
  EXPECT_EQ(ErrorOf(Check(3)).Text(), "3 is odd");
  EXPECT_TRUE(ToResult(Error()));
  EXPECT_FALSE(ToResult(New("x")));
  // A Result and a std::expected of the same types convert both ways.
  std::expected<int, Error> plain = Quarter(5);
  Result<int> back = plain;
  EXPECT_EQ(ErrorOf(back).Text(), "quarter: 5 is odd");
  EXPECT_EQ(ErrorOf(plain).Text(), "quarter: 5 is odd");
  Result<long> widened = Quarter(8);
  EXPECT_EQ(*widened, 2);
}

}  // namespace
}  // namespace vivodareze
