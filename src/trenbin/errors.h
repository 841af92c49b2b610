// The error vocabulary of the TrenBin format: fixed error values compared by
// identity, typed errors that carry details, and the two hooks every error
// passes (on its way out of the package, and before a predicate looks at it).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/runtime/error.h"

namespace vivodareze::trenbin {

// Hook applied to every error the package returns. It hands the error on
// unchanged; it exists so that the whole package has one exit point.
Error WithStackHook(Error err);
// Hook the predicates apply before comparing: the innermost cause, so that
// a caller's wrapping does not hide a fixed error value.
Error CauseHook(Error err);

// Fixed error values.
extern const Error NumberOutOfRangeError;          // "number out of range"
extern const Error IndexOutOfBoundsError;          // "index out of range"
extern const Error NeedAttributeTranslatorError;   // "need attribute translator"
extern const Error InternalError;                  // "internal"
extern const Error BuilderNeedOpenArrayError;      // "builder need open array"
extern const Error BuilderNeedOpenObjectError;     // "builder need open object"
extern const Error BuilderNeedOpenCompoundError;   // "builder need open array or object"
extern const Error DuplicateAttributeNameError;    // "duplicate key name"
extern const Error BuilderNotClosedError;          // "builder not closed"
extern const Error BuilderKeyAlreadyWrittenError;  // "builder key already written"
extern const Error BuilderKeyMustBeStringError;    // "builder key must be string"
extern const Error BuilderNeedSubValueError;       // "builder need sub value"
extern const Error InvalidUtf8SequenceError;       // "invalid utf8 sequence"
extern const Error NoJSONEquivalentError;          // "no JSON equivalent"
// Bytes that cannot hold the value they claim: a length, count or offset
// that points outside the value's bytes, or a declared size smaller than the
// value's own header.
extern const Error CorruptValueError;              // "corrupt value"
// A well-formed value nested deeper than kMaxNestingDepth, which the dumper
// and the decoder refuse to follow.
extern const Error NestingTooDeepError;            // "nesting deeper than 512 levels"

bool IsNumberOutOfRange(const Error& err);
bool IsIndexOutOfBounds(const Error& err);
bool IsNeedAttributeTranslator(const Error& err);
bool IsInternal(const Error& err);
bool IsBuilderNeedOpenArray(const Error& err);
bool IsBuilderNeedOpenObject(const Error& err);
bool IsBuilderNeedOpenCompound(const Error& err);
bool IsDuplicateAttributeName(const Error& err);
bool IsBuilderNotClosed(const Error& err);
bool IsBuilderKeyAlreadyWritten(const Error& err);
bool IsBuilderKeyMustBeString(const Error& err);
bool IsBuilderNeedSubValue(const Error& err);
bool IsInvalidUtf8Sequence(const Error& err);
bool IsNoJSONEquivalent(const Error& err);
bool IsCorruptValue(const Error& err);
bool IsNestingTooDeep(const Error& err);

// The deepest nesting of arrays and objects that the dumper, the JSON
// parser and the decoder follow; deeper input is refused with an error
// instead of exhausting the call stack.
inline constexpr int kMaxNestingDepth = 512;

// What every type check of the readers reports.
class InvalidTypeError : public ErrorNode {
 public:
  explicit InvalidTypeError(std::string message) : message_(std::move(message)) {}
  std::string Text() const override { return message_; }
  const std::string& Message() const { return message_; }

 private:
  std::string message_;
};

// The builder's refusal of a value type.
class BuilderUnexpectedTypeError : public ErrorNode {
 public:
  explicit BuilderUnexpectedTypeError(std::string message) : message_(std::move(message)) {}
  std::string Text() const override { return message_; }
  const std::string& Message() const { return message_; }

 private:
  std::string message_;
};

// A type's own encoding hook failed.
class MarshalerError : public ErrorNode {
 public:
  MarshalerError(std::string type, Error err) : type_(std::move(type)), err_(std::move(err)) {}
  std::string Text() const override {
    return "error calling MarshalTBin for type " + type_ + ": " + err_.Text();
  }
  Error Cause() const override { return err_; }
  const std::string& Type() const { return type_; }
  const Error& Err() const { return err_; }

 private:
  std::string type_;
  Error err_;
};

// A program type that has no encoding.
class UnsupportedTypeError : public ErrorNode {
 public:
  explicit UnsupportedTypeError(std::string type) : type_(std::move(type)) {}
  std::string Text() const override { return "unsupported type " + type_; }
  const std::string& Type() const { return type_; }

 private:
  std::string type_;
};

// The decoder was given no place to write into.
class InvalidUnmarshalError : public ErrorNode {
 public:
  enum class Form { kNoType, kNullReference, kNonReference };
  InvalidUnmarshalError(Form form, std::string type) : form_(form), type_(std::move(type)) {}
  std::string Text() const override;
  const std::string& Type() const { return type_; }

 private:
  Form form_;
  std::string type_;
};

// An encoded value that does not fit the program type it is decoded into.
class UnmarshalTypeError : public ErrorNode {
 public:
  UnmarshalTypeError(std::string value, std::string type, std::string strukt = {}, std::string field = {})
      : value_(std::move(value)), type_(std::move(type)), struct_(std::move(strukt)), field_(std::move(field)) {}
  std::string Text() const override;
  const std::string& Value() const { return value_; }
  const std::string& Type() const { return type_; }
  const std::string& Struct() const { return struct_; }
  const std::string& Field() const { return field_; }

 private:
  std::string value_, type_, struct_, field_;
};

// A failure of the JSON parser; Offset is the byte offset in the text, 0
// when the failure has none.
class ParseError : public ErrorNode {
 public:
  ParseError(std::string msg, std::int64_t offset) : msg_(std::move(msg)), offset_(offset) {}
  std::string Text() const override { return msg_; }
  std::int64_t Offset() const { return offset_; }

 private:
  std::string msg_;
  std::int64_t offset_;
};

// Makes an InvalidTypeError with the given message.
Error InvalidType(std::string message);

}  // namespace vivodareze::trenbin
