/*
 * Defines the fixed error values, the predicates that recognise them and the longer error texts. A
 * predicate reduces its argument to the innermost cause through CauseHook and compares that with
 * one constant, so a wrapped error still matches. The constants are namespace-scope objects with
 * nothing here that forces constant initialization, so static initializers in other source files
 * should not depend on them.
 */
#include "trenbin/errors.h"

namespace vivodareze::trenbin {

Error WithStackHook(Error err) { return err; }
// Takes its own Error by value and moves it on, so the error a predicate was given stays as it
// was.
Error CauseHook(Error err) { return vivodareze::Cause(std::move(err)); }

// The predicates compare identity, not text, so a second Sentinel with the same words would not
// match.
const Error NumberOutOfRangeError = Sentinel("number out of range");
const Error IndexOutOfBoundsError = Sentinel("index out of range");
const Error NeedAttributeTranslatorError = Sentinel("need attribute translator");
const Error InternalError = Sentinel("internal");
const Error BuilderNeedOpenArrayError = Sentinel("builder need open array");
const Error BuilderNeedOpenObjectError = Sentinel("builder need open object");
const Error BuilderNeedOpenCompoundError = Sentinel("builder need open array or object");
const Error DuplicateAttributeNameError = Sentinel("duplicate key name");
const Error BuilderNotClosedError = Sentinel("builder not closed");
const Error BuilderKeyAlreadyWrittenError = Sentinel("builder key already written");
const Error BuilderKeyMustBeStringError = Sentinel("builder key must be string");
const Error BuilderNeedSubValueError = Sentinel("builder need sub value");
const Error InvalidUtf8SequenceError = Sentinel("invalid utf8 sequence");
const Error NoJSONEquivalentError = Sentinel("no JSON equivalent");
const Error CorruptValueError = Sentinel("corrupt value");
// The nesting test in dumper_test.cpp spells out the same text, so a new limit has to be carried
// over there as well.
static_assert(kMaxNestingDepth == 512, "the text of NestingTooDeepError names the limit");
const Error NestingTooDeepError = Sentinel("nesting deeper than 512 levels");

bool IsNumberOutOfRange(const Error& err) { return CauseHook(err) == NumberOutOfRangeError; }
bool IsIndexOutOfBounds(const Error& err) { return CauseHook(err) == IndexOutOfBoundsError; }
bool IsNeedAttributeTranslator(const Error& err) { return CauseHook(err) == NeedAttributeTranslatorError; }
bool IsInternal(const Error& err) { return CauseHook(err) == InternalError; }
bool IsBuilderNeedOpenArray(const Error& err) { return CauseHook(err) == BuilderNeedOpenArrayError; }
bool IsBuilderNeedOpenObject(const Error& err) { return CauseHook(err) == BuilderNeedOpenObjectError; }
bool IsBuilderNeedOpenCompound(const Error& err) { return CauseHook(err) == BuilderNeedOpenCompoundError; }
bool IsDuplicateAttributeName(const Error& err) { return CauseHook(err) == DuplicateAttributeNameError; }
bool IsBuilderNotClosed(const Error& err) { return CauseHook(err) == BuilderNotClosedError; }
bool IsBuilderKeyAlreadyWritten(const Error& err) { return CauseHook(err) == BuilderKeyAlreadyWrittenError; }
bool IsBuilderKeyMustBeString(const Error& err) { return CauseHook(err) == BuilderKeyMustBeStringError; }
bool IsBuilderNeedSubValue(const Error& err) { return CauseHook(err) == BuilderNeedSubValueError; }
bool IsInvalidUtf8Sequence(const Error& err) { return CauseHook(err) == InvalidUtf8SequenceError; }
// For example, a MarshalerError holding NoJSONEquivalentError matches here, since its Cause()
// hands out the error it holds.
bool IsNoJSONEquivalent(const Error& err) { return CauseHook(err) == NoJSONEquivalentError; }
bool IsNestingTooDeep(const Error& err) { return CauseHook(err) == NestingTooDeepError; }
bool IsCorruptValue(const Error& err) { return CauseHook(err) == CorruptValueError; }

std::string InvalidUnmarshalError::Text() const {
  // There is no default case, so compilers can warn when a new Form is not handled; kNonReference
  // leaves the switch for the final return. kNoType ignores type_.
  switch (form_) {
    case Form::kNoType:
      return "json: Unmarshal(nil)";
    case Form::kNullReference:
      return "json: Unmarshal(nil " + type_ + ")";
    case Form::kNonReference:
      break;
  }
  return "json: Unmarshal(non-pointer " + type_ + ")";
}

std::string UnmarshalTypeError::Text() const {
  // One of the two names is enough for the longer text, and the dot is written regardless: an
  // empty struct name with field "a" reads "record field .a".
  if (!struct_.empty() || !field_.empty()) {
    return "json: cannot unmarshal " + value_ + " into record field " + struct_ + "." + field_ + " of type " + type_;
  }
  return "json: cannot unmarshal " + value_ + " into value of type " + type_;
}

// The result wraps no fixed error value, so none of the predicates above match it; it is told
// apart by its class.
Error InvalidType(std::string message) { return MakeError<InvalidTypeError>(std::move(message)); }

}  // namespace vivodareze::trenbin
