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
  Error wrapped = Wrap(WithStack(root), "Refresh failed");
  EXPECT_EQ(wrapped.Text(), "Refresh failed: boom");
  EXPECT_EQ(Cause(wrapped), root);
  EXPECT_EQ(WithMessage(wrapped, "outer").Text(), "outer: Refresh failed: boom");
  EXPECT_EQ(WithStack(root).Text(), "boom");
  EXPECT_EQ(Errorf("x={} y={}", 1, "two").Text(), "x=1 y=two");
  EXPECT_EQ(Wrapf(root, "at {}", 3).Text(), "at 3: boom");
}

TEST(Error, WrappersOfNoErrorAreNoError) {
  EXPECT_FALSE(WithMessage(Error(), "x"));
  EXPECT_FALSE(WithStack(Error()));
  EXPECT_FALSE(Wrap(Error(), "x"));
  EXPECT_FALSE(Cause(Error()));
  EXPECT_EQ(Error().Text(), "");
}

TEST(Error, SentinelsCompareByIdentityAlongTheChain) {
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
  EXPECT_EQ(Cause(WithMessage(url, "m")), url);
  EXPECT_EQ(url.Text(), "Get \"http://x\": Connection refused");
}

Result<int> Half(int v) {
  if (v % 2) return Failure(Errorf("{} is odd", v));
  return v / 2;
}

Result<int> Quarter(int v) {
  auto h = Half(v);
  if (!h) return Failure(Wrap(h.error(), "quarter"));
  return Half(*h);
}

Result<void> Check(int v) {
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
}

}  // namespace
}  // namespace vivodareze
