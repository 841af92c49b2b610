// The error vocabulary of the database client: the database's error body as
// an error value, the two plain errors the client raises itself, and the
// predicates that classify an error by walking its cause chain.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

#include "platform/json/peer_text.h"
#include "platform/runtime/error.h"

namespace vivodareze::quorvex::v2::sorveldb::shared {

// The database's own error body. Raised as a plain value (a copy of the four
// fields); it offers no cause.
class SorvelError : public ErrorNode {
 public:
  bool HasError = false;
  int64_t Code = 0;
  int64_t ErrorNum = 0;
  std::string ErrorMessage;

  SorvelError() = default;
  // The message is cut to json::kPeerTextBytes: it comes from the server.
  SorvelError(bool has_error, int64_t code, int64_t error_num, std::string message)
      : HasError(has_error), Code(code), ErrorNum(error_num), ErrorMessage(json::PeerText(std::move(message))) {}

  // The message, or "SorvelError: Code %d, ErrorNum %d" when there is none.
  std::string Text() const override;
  // Codes 408 and 504 with the error flag set.
  bool Timeout() const override;
  // Code 503 with the error flag set.
  bool Temporary() const override;

  friend bool operator==(const SorvelError& a, const SorvelError& b) {
    return a.HasError == b.HasError && a.Code == b.Code && a.ErrorNum == b.ErrorNum && a.ErrorMessage == b.ErrorMessage;
  }
};

// An argument refused before any request was sent.
class InvalidArgumentError : public ErrorNode {
 public:
  explicit InvalidArgumentError(std::string message) : Message(std::move(message)) {}
  std::string Message;
  std::string Text() const override { return Message; }
};

// The end of a cursor or of a multi-document reply: "no more documents".
class NoMoreDocumentsError : public ErrorNode {
 public:
  std::string Text() const override { return "no more documents"; }
};

// Error values of the kinds above (the message cut to json::kPeerTextBytes).
Error MakeSorvelError(const SorvelError& e);
// An InvalidArgumentError wrapped with a stack trace, as the client raises it.
Error MakeInvalidArgument(std::string message, std::source_location where = std::source_location::current());
Error MakeNoMoreDocuments();

// Walks the cause chain: true when the test holds for the error or any cause.
// A cause that is the error itself ends the walk.
bool CheckCause(const Error& err, const std::function<bool(const Error&)>& test);

bool IsSorvelError(const Error& err);
bool IsSorvelErrorWithCode(const Error& err, int64_t code);
bool IsSorvelErrorWithErrorNum(const Error& err, std::initializer_list<int64_t> numbers);
bool IsInvalidRequest(const Error& err);
bool IsNotFound(const Error& err);
bool IsConflict(const Error& err);
bool IsPreconditionFailed(const Error& err);
bool IsNoLeader(const Error& err);
bool IsExternalStorageError(const Error& err);
bool IsNoMoreDocuments(const Error& err);
bool IsInvalidArgument(const Error& err);

}  // namespace vivodareze::quorvex::v2::sorveldb::shared
