#include "quorvex/v2/sorveldb/shared/errors.h"

#include <gtest/gtest.h>

#include "quorvex/v2/sorveldb/shared/response.h"

namespace vivodareze::quorvex::v2::sorveldb::shared {
namespace {

Error DB(int64_t code, int64_t num, std::string msg = "", bool has_error = true) {
  return MakeSorvelError(SorvelError(has_error, code, num, std::move(msg)));
}

TEST(SorvelErrorTest, TextTimeoutAndTemporary) {
  EXPECT_EQ(DB(404, 1202).Text(), "SorvelError: Code 404, ErrorNum 1202");
  EXPECT_EQ(DB(404, 1202, "collection not found").Text(), "collection not found");
  EXPECT_TRUE(DB(408, 0).node()->Timeout());
  EXPECT_TRUE(DB(504, 0).node()->Timeout());
  EXPECT_TRUE(DB(503, 0).node()->Temporary());
  EXPECT_FALSE(DB(408, 0, "", false).node()->Timeout());
  EXPECT_FALSE(DB(504, 0, "", false).node()->Timeout());
  EXPECT_FALSE(DB(503, 0, "", false).node()->Temporary());
}

// A message from the server is cut to json::kPeerTextBytes on every road
// into an error or a text: the constructor, an envelope, its String.
TEST(SorvelErrorTest, MessagesFromTheServerAreCut) {
  const std::string huge(size_t{1} << 20, 'm');
  ResponseStruct envelope;
  envelope.Error = true;
  envelope.ErrorMessage = huge;
  SorvelError direct = SorvelError(true, 500, 1, huge);
  direct.ErrorMessage = huge;  // a record may be filled member by member
  for (const std::string& text : {SorvelError(true, 500, 1, huge).Text(), DB(500, 1, huge).Text(),
                                  MakeSorvelError(direct).Text(), SorvelErrorWithCode(envelope, 500).Text(),
                                  envelope.String()}) {
    EXPECT_LE(text.size(), json::kPeerTextBytes + 40);  // String() puts its prefix in front
    EXPECT_TRUE(text.ends_with("... (cut from 1048576 bytes)")) << text.substr(0, 60);
  }
}

// An error that names itself as its cause.
class SelfCause : public ErrorNode, public std::enable_shared_from_this<SelfCause> {
 public:
  std::string Text() const override { return "self"; }
  Error Cause() const override { return Error(shared_from_this()); }
};

TEST(SorvelErrorTest, PredicatesWalkTheCauseChain) {
  struct Case {
    const char* name;
    Error err;
    bool not_found, conflict, precondition, no_leader, invalid, external, sorvel;
  } cases[] = {
      {"404 behind message and stack", WithStack(WithMessage(DB(404, 0), "read failed")), true, false, false, false,
       false, false, true},
      {"code 200 with number 1203", DB(200, 1203), true, false, false, false, false, false, true},
      {"409", DB(409, 0), false, true, false, false, false, false, true},
      {"number 1702", DB(500, 1702), false, true, false, false, false, false, true},
      {"412", DB(412, 0), false, false, true, false, false, false, true},
      {"number 1210", DB(400, 1210), false, false, true, false, true, false, true},
      {"503/1496 behind a message", WithMessage(DB(503, 1496), "echo"), false, false, false, true, false, false, true},
      {"503/0", DB(503, 0), false, false, false, false, false, false, true},
      {"storage 1104", DB(500, 1104), false, false, false, false, false, true, true},
      {"flag false", DB(404, 1202, "", false), false, false, false, false, false, false, false},
      {"plain error", New("boom"), false, false, false, false, false, false, false},
      {"no error", Error(), false, false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsNotFound(c.err), c.not_found);
    EXPECT_EQ(IsConflict(c.err), c.conflict);
    EXPECT_EQ(IsPreconditionFailed(c.err), c.precondition);
    EXPECT_EQ(IsNoLeader(c.err), c.no_leader);
    EXPECT_EQ(IsInvalidRequest(c.err), c.invalid);
    EXPECT_EQ(IsExternalStorageError(c.err), c.external);
    EXPECT_EQ(IsSorvelError(c.err), c.sorvel);
  }
  Error self(std::make_shared<SelfCause>());
  int tests = 0;
  EXPECT_FALSE(CheckCause(self, [&](const Error&) { return ++tests > 5; }));
  EXPECT_EQ(tests, 1);
  EXPECT_TRUE(IsNoMoreDocuments(WithStack(MakeNoMoreDocuments())));
  EXPECT_EQ(MakeNoMoreDocuments().Text(), "no more documents");
  EXPECT_TRUE(IsInvalidArgument(MakeInvalidArgument("key must not be empty")));
}

TEST(ResponseStructTest, ExpectCodeAsErrorWithCodeAndString) {
  ResponseStruct r;
  r.Error = true;
  r.Code = 201;
  EXPECT_FALSE(r.ExpectCode({200, 201}));
  r.Code = 409;
  Error e = r.ExpectCode({200, 201});
  ASSERT_TRUE(IsSorvelErrorWithCode(e, 409));
  ResponseStruct no_flag;
  no_flag.Code = 500;
  EXPECT_FALSE(no_flag.ExpectCode({200}));
  ResponseStruct no_code;
  no_code.Error = true;
  EXPECT_FALSE(no_code.ExpectCode({200}));

  ResponseStruct body;
  body.Code = 409;
  body.ErrorNum = 1210;
  body.ErrorMessage = "unique constraint violated";
  SorvelError se = body.AsSorvelErrorWithCode(412);
  EXPECT_EQ(se, SorvelError(true, 412, 1210, "unique constraint violated"));
  EXPECT_EQ(body.Code, 412);
  EXPECT_EQ(AsSorvelErrorWithCode(nullptr, 412), SorvelError(true, 412, 0, ""));

  EXPECT_EQ(ResponseStruct{}.String(), "");
  ResponseStruct flag_only;
  flag_only.Error = true;
  EXPECT_EQ(flag_only.String(), "Response error");
  ResponseStruct all{true, 404, "not found", 1202};
  EXPECT_EQ(all.String(), "Response error (Code: 404) (ErrorNum: 1202): not found");
}

TEST(ResponseStructTest, JSONLeavesAbsentMembersOut) {
  Response r;
  ASSERT_TRUE(UnmarshalJSON(R"({"error":true,"code":404,"errorNum":1202,"errorMessage":"m","x":1})", r));
  EXPECT_TRUE(r.GetError());
  EXPECT_EQ(r.GetCode(), 404);
  EXPECT_EQ(r.GetErrorNum(), 1202);
  EXPECT_EQ(r.GetErrorMessage(), "m");
  EXPECT_EQ(*MarshalJSON(ResponseStruct{}), "{}");
  EXPECT_EQ(*MarshalJSON(ResponseStruct{false, 200, {}, {}}), R"({"error":false,"code":200})");
}

}  // namespace
}  // namespace vivodareze::quorvex::v2::sorveldb::shared
