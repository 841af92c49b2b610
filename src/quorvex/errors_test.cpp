#include "quorvex/errors.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/json/peer_text.h"
#include "platform/runtime/context.h"

namespace vivodareze::quorvex {
namespace {

Error Sorvel(bool has_error, int code, int num, std::string msg = "") {
  return MakeError<SorvelError>(has_error, code, num, std::move(msg));
}

TEST(SorvelErrorTest, TextTimeoutAndTemporary) {
  EXPECT_EQ(Sorvel(true, 404, 1202).Text(), "SorvelError: Code 404, ErrorNum 1202");
  EXPECT_EQ(Sorvel(true, 404, 1202, "document not found").Text(), "document not found");

  struct Case {
    bool has_error;
    int code;
    bool timeout, temporary;
  } cases[] = {
      {true, 503, false, true}, {false, 503, false, false}, {true, 408, true, false},
      {true, 504, true, false}, {false, 504, false, false}, {true, 500, false, false},
  };
  for (const auto& c : cases) {
    Error e = Sorvel(c.has_error, c.code, 0);
    EXPECT_EQ(e.node()->Timeout(), c.timeout) << c.code << " " << c.has_error;
    EXPECT_EQ(e.node()->Temporary(), c.temporary) << c.code << " " << c.has_error;
  }
}

// A message from the server is cut to json::kPeerTextBytes when it becomes
// an error or a text, also from a record that holds it whole.
TEST(SorvelErrorTest, MessagesFromTheServerAreCut) {
  const std::string huge(size_t{1} << 20, 'm');
  SorvelError decoded;
  decoded.HasError = true;
  decoded.Code = 500;
  decoded.ErrorMessage = huge;  // as a decoded answer holds it
  for (const std::string& text : {NewSorvelError(500, 0, huge).Text(), Sorvel(true, 500, 0, huge).Text(),
                                  decoded.AsError().Text(), decoded.Text()}) {
    EXPECT_LE(text.size(), json::kPeerTextBytes);
    EXPECT_TRUE(text.ends_with("... (cut from 1048576 bytes)")) << text.substr(0, 60);
  }
  EXPECT_EQ(AsSorvelError(decoded.AsError())->Code, 500);
}

// The predicates over (status, error number, has-error); each row also
// checks that the same error wrapped twice is still recognised by its cause.
TEST(SorvelErrorTest, PredicateTable) {
  struct Case {
    int code, num;
    bool has_error;
    bool sorvel, not_found, conflict, precondition, no_leader, invalid, storage;
  } cases[] = {
      // code num  has   sorvel nf     confl  precon noLdr  inval  storage
      {404, 0, true, true, true, false, false, false, false, false},
      {500, 1203, true, true, true, false, false, false, false, false},
      {500, 1202, true, true, true, false, false, false, false, false},
      {404, 0, false, false, true, false, false, false, false, false},
      {409, 1200, true, true, false, true, true, false, false, false},
      {400, 1702, true, true, false, true, false, false, true, false},
      {412, 0, true, true, false, false, true, false, false, false},
      {500, 1210, true, true, false, false, true, false, false, false},
      {503, 1496, true, true, false, false, false, true, false, false},
      {503, 0, true, true, false, false, false, false, false, false},
      {500, 1496, true, true, false, false, false, false, false, false},
      {500, 1104, true, true, false, false, false, false, false, true},
      {500, 1107, true, true, false, false, false, false, false, true},
      {500, 1103, true, true, false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    for (Error e : {Sorvel(c.has_error, c.code, c.num), Wrap(Wrap(Sorvel(c.has_error, c.code, c.num), "a"), "b")}) {
      SCOPED_TRACE(::testing::Message() << c.code << "/" << c.num << "/" << c.has_error << " " << e.Text());
      EXPECT_EQ(IsSorvelError(e), c.sorvel);
      EXPECT_EQ(IsNotFound(e), c.not_found);
      EXPECT_EQ(IsConflict(e), c.conflict);
      EXPECT_EQ(IsPreconditionFailed(e), c.precondition);
      EXPECT_EQ(IsNoLeader(e), c.no_leader);
      EXPECT_EQ(IsInvalidRequest(e), c.invalid);
      EXPECT_EQ(IsExternalStorageError(e), c.storage);
      EXPECT_TRUE(IsSorvelErrorWithCode(e, c.code));
    }
  }
  EXPECT_FALSE(IsSorvelErrorWithErrorNum(Sorvel(true, 404, 1202), {}));
  EXPECT_TRUE(IsSorvelErrorWithErrorNum(Sorvel(true, 404, 1202), {1, 1202}));
  EXPECT_FALSE(IsNotFound(New("not a database error")));
  EXPECT_FALSE(IsNotFound(Error()));
  // A SorvelError that is only held by a transport wrapper is not the cause.
  EXPECT_FALSE(IsNotFound(NewResponseError(Sorvel(true, 404, 0))));
}

TEST(ErrorWalkTest, CancellationIsFoundThroughTheHTTPClientAndResponseErrors) {
  Error url_canceled = MakeError<URLError>("Get", "http://x", ErrCanceled);
  struct Case {
    const char* name;
    Error err;
    bool canceled;
  } cases[] = {
      {"itself", ErrCanceled, true},
      {"wrapped by a message", Wrap(ErrCanceled, "call failed"), true},
      {"inside the HTTP client's error", url_canceled, true},
      {"response error around the HTTP error", NewResponseError(url_canceled), true},
      {"wrapped response error", Wrap(NewResponseError(url_canceled), "x"), true},
      {"deep in net and syscall errors",
       MakeError<URLError>("Get", "u", MakeError<NetOpError>("dial", "tcp", "a", MakeError<SyscallError>("connect", ErrCanceled))),
       true},
      {"deadline", MakeError<URLError>("Get", "http://x", ErrDeadlineExceeded), false},
      {"unknown holder", MakeError<SorvelError>(true, 500, 0, "x"), false},
      {"no error", Error(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsCanceled(c.err), c.canceled) << c.name;
}

// The hooks are fixed by their first use, so setting them is tried in a
// fresh process (the "threadsafe" style runs the test anew in a child).
TEST(ErrorHooksTest, SetBeforeFirstUseOnlyAndAppliedOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int stacked = 0;
        // A program without a cause walk of its own: predicates then look at
        // the error itself, once, and not through a wrapper.
        bool set = SetErrorHooks({.with_stack = [&](Error e) { ++stacked; return e; },
                                  .cause = [](Error e) { return e; }})
                       .has_value();
        bool wrapped_seen = IsNotFound(Wrap(Sorvel(true, 404, 0), "x"));
        bool direct_seen = IsNotFound(Sorvel(true, 404, 0));
        bool stack_applied = ApplyWithStack(New("y")) && stacked == 1;
        bool set_again = SetErrorHooks({}).has_value();
        std::exit(set && !wrapped_seen && direct_seen && stack_applied && !set_again ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // This process has used the hooks: they stay as they are.
  (void)IsNotFound(Error());
  auto late = SetErrorHooks({.cause = [](Error e) { return e; }});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Text(), "the error hooks are in use already: set them before the first client");
  EXPECT_TRUE(IsNotFound(Wrap(Sorvel(true, 404, 0), "x")));
}

TEST(ErrorSliceTest, FirstNonNil) {
  Error e1 = New("e1"), e2 = New("e2");
  EXPECT_EQ(ErrorSlice({Error(), Error(), e1, e2}).FirstNonNil(), e1);
  EXPECT_FALSE(ErrorSlice{}.FirstNonNil());
  EXPECT_FALSE(ErrorSlice({Error()}).FirstNonNil());
}

TEST(ErrorsTest, OtherKindsAndPathUnescape) {
  EXPECT_EQ(NewNoMoreDocumentsError().Text(), "no more documents");
  EXPECT_TRUE(IsNoMoreDocuments(Wrap(NewNoMoreDocumentsError(), "read")));
  EXPECT_EQ(NewInvalidArgumentError("name is empty").Text(), "name is empty");
  EXPECT_EQ(NewResponseError(New("reset")).Text(), "reset");
  EXPECT_EQ(PathUnescape("a%2Fb"), "a/b");
  EXPECT_EQ(PathUnescape("a+b"), "a+b");
  EXPECT_EQ(PathUnescape("a%zzb"), "");
}

}  // namespace
}  // namespace vivodareze::quorvex
