// The response envelope: the error members that every reply of the database
// may carry at its top level. Every reply record of the client places a
// ResponseStruct inline, so an error body can be read from any reply.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <tuple>

#include "platform/json/json.h"
#include "platform/record/fields.h"
#include "quorvex/v2/sorveldb/shared/errors.h"

namespace vivodareze::quorvex::v2::sorveldb::shared {

struct ResponseStruct {
  std::optional<bool> Error;
  std::optional<int64_t> Code;
  std::optional<std::string> ErrorMessage;
  std::optional<int64_t> ErrorNum;

  static constexpr auto Fields() {
    using R = ResponseStruct;
    return record::Table(record::MakeField("error", &R::Error, record::kOmitEmpty),
                         record::MakeField("code", &R::Code, record::kOmitEmpty),
                         record::MakeField("errorMessage", &R::ErrorMessage, record::kOmitEmpty),
                         record::MakeField("errorNum", &R::ErrorNum, record::kOmitEmpty));
  }

  // The four members as an error value; absent members give false, 0, "".
  SorvelError AsSorvelError() const;
  // Writes the code and the error flag into the envelope first, so the
  // result always carries the given code (the HTTP status) with the body's
  // number and message.
  SorvelError AsSorvelErrorWithCode(int64_t code);
  // None unless the body reports an error with a code outside `codes`.
  vivodareze::Error ExpectCode(std::initializer_list<int64_t> codes) const;
  // "Response error (Code: 404) (ErrorNum: 1202): message", "" without an error.
  std::string String() const;

  friend bool operator==(const ResponseStruct&, const ResponseStruct&) = default;
};

// AsSorvelErrorWithCode on an envelope that may be absent.
SorvelError AsSorvelErrorWithCode(ResponseStruct* envelope, int64_t code);
// The same as an error value.
vivodareze::Error SorvelErrorWithCode(ResponseStruct& envelope, int64_t code);
// The error of an answer with an unexpected status whose body is not read.
vivodareze::Error StatusOnlyError(int64_t code);

// A reply that is the envelope and nothing else.
struct Response {
  ResponseStruct Envelope;

  static constexpr auto Fields() {
    return record::Table(record::MakeField("", &Response::Envelope, record::kInline));
  }

  bool GetError() const { return Envelope.Error.value_or(false); }
  int64_t GetCode() const { return Envelope.Code.value_or(0); }
  std::string GetErrorMessage() const { return Envelope.ErrorMessage.value_or(""); }
  int64_t GetErrorNum() const { return Envelope.ErrorNum.value_or(0); }
};

// An empty envelope (all members absent).
inline ResponseStruct NewResponseStruct() { return {}; }

VZ_JSON_DECLARE(ResponseStruct)
VZ_JSON_DECLARE(Response)

}  // namespace vivodareze::quorvex::v2::sorveldb::shared
