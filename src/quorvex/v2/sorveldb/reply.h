// Decoding of reply records inside the package's operations. Includes the
// JSON binding templates: include only from .cpp files.
#pragma once

#include "platform/json/binding.h"
#include "quorvex/v2/connection/call.h"
#include "quorvex/v2/sorveldb/shared/response.h"

namespace vivodareze::quorvex::v2::sorveldb::internal {

// A target that reads any value with a JSON form (records, maps, lists).
template <class T>
connection::Target Decode(T& value) {
  return connection::Target{[&value](std::string_view text) { return json::Read(text, value); }};
}

// A body that writes any value with a JSON form when the request is sent.
template <class T>
connection::BodyValue Encode(T value) {
  auto held = std::make_shared<const T>(std::move(value));
  return connection::BodyValue::Encoded([held]() { return json::Write(*held); });
}

// A reply that is the envelope and one payload record, both inline.
template <class P>
struct Reply {
  shared::ResponseStruct Envelope;
  P Payload;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("", &Reply::Envelope, record::kInline),
                         record::MakeField("", &Reply::Payload, record::kInline));
  }
};

// The operation's answer for a status other than the expected one.
inline Error StatusError(shared::ResponseStruct& envelope, int status) {
  return shared::SorvelErrorWithCode(envelope, status);
}

}  // namespace vivodareze::quorvex::v2::sorveldb::internal
