// The error vocabulary: identity of the fixed values and the texts of the
// typed errors.
#include "trenbin/errors.h"

#include <gtest/gtest.h>

namespace vivodareze::trenbin {
namespace {

TEST(ErrorsTest, PredicatesCompareIdentityThroughWrappers) {
  EXPECT_TRUE(IsInternal(InternalError));
  // A separately made error does not match, so callers must return the fixed value itself, or a
  // wrap of it, for the predicate to hold.
  EXPECT_FALSE(IsInternal(New("internal")));
  EXPECT_TRUE(IsInternal(Wrap(InternalError, "while reading")));
  EXPECT_FALSE(IsIndexOutOfBounds(NumberOutOfRangeError));
  EXPECT_EQ(BuilderNeedOpenCompoundError.Text(), "builder need open array or object");
  EXPECT_EQ(NoJSONEquivalentError.Text(), "no JSON equivalent");
}

TEST(ErrorsTest, TypedErrorTexts) {
  // The form picks the wording: no type prints a bare nil, a null reference puts nil before the
  // type name, and a non-reference puts non-pointer there.
  EXPECT_EQ(MakeError<InvalidUnmarshalError>(InvalidUnmarshalError::Form::kNoType, "").Text(), "json: Unmarshal(nil)");
  EXPECT_EQ(MakeError<InvalidUnmarshalError>(InvalidUnmarshalError::Form::kNullReference, "*Doc").Text(),
            "json: Unmarshal(nil *Doc)");
  EXPECT_EQ(MakeError<InvalidUnmarshalError>(InvalidUnmarshalError::Form::kNonReference, "Doc").Text(),
            "json: Unmarshal(non-pointer Doc)");
  const Error cause = New("bad state");
  const Error m = MakeError<MarshalerError>("Doc", cause);
  EXPECT_EQ(m.Text(), "error calling MarshalTBin for type Doc: bad state");
  // The cause survives as an error that still compares equal, not only as the text after the
  // colon.
  EXPECT_EQ(As<MarshalerError>(m)->Err(), cause);
  EXPECT_EQ(MakeError<UnsupportedTypeError>("complex128").Text(), "unsupported type complex128");
  EXPECT_EQ(MakeError<UnmarshalTypeError>("number 300", "uint8", "Doc", "small").Text(),
            "json: cannot unmarshal number 300 into record field Doc.small of type uint8");
  // Without a record and field, the text falls back from naming Doc.small to a plain value.
  EXPECT_EQ(MakeError<UnmarshalTypeError>("string", "bool").Text(),
            "json: cannot unmarshal string into value of type bool");
  EXPECT_EQ(As<ParseError>(MakeError<ParseError>("bad", 7))->Offset(), 7);
}

}  // namespace
}  // namespace vivodareze::trenbin
