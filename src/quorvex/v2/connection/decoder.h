// What a request carries and what a reply is decoded into, and the three
// decoders the content types select: JSON, the binary document format, and
// raw bytes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <optional>

#include "platform/runtime/error.h"

namespace vivodareze::quorvex::v2::connection {

class Array;

inline constexpr std::string_view kContentTypeJSON = "application/json";
inline constexpr std::string_view kContentTypeTBin = "application/x-trenbin";
inline constexpr std::string_view kContentTypeText = "text/plain";
inline constexpr std::string_view kContentTypeZip = "application/zip";
inline constexpr std::string_view kContentTypeOctetStream = "application/octet-stream";

// The decode target is not a byte buffer: "use *[]byte as output argument".
extern const Error ErrReaderOutputBytes;
// The value to encode is not a byte buffer: "use []byte as input argument".
extern const Error ErrWriterInputBytes;

// A request body. It is encoded each time the request is sent, with the
// decoder of the connection's content type.
class BodyValue {
 public:
  // JSON text handed over as it is (documents keep their exact bytes).
  static BodyValue RawJSON(std::string json);
  // Raw bytes, for the bytes content types.
  static BodyValue Bytes(std::string bytes);
  // A value encoded on demand (a record's MarshalJSON, say).
  static BodyValue Encoded(std::function<Result<std::string>()> to_json);
  // A record or any value with an ADL MarshalJSON.
  template <class T>
  static BodyValue Of(T value) {
    auto held = std::make_shared<const T>(std::move(value));
    return Encoded([held]() -> Result<std::string> { return MarshalJSON(*held); });
  }

  // The JSON text; fails for a bytes body.
  Result<std::string> JSON() const;
  // Raw JSON only (else null): the text as the JSON encoder sends it, with
  // its closing line feed, built once and shared, so that a large body goes
  // out as the one buffer the caller handed over.
  const std::shared_ptr<const std::string>& json_line() const { return json_line_; }
  // Raw JSON only: the text itself, to look at without a copy.
  std::string_view raw_json() const {
    return json_line_ ? std::string_view(*json_line_).substr(0, json_line_->size() - 1) : std::string_view();
  }
  // The bytes of a bytes body, else null.
  const std::string* bytes() const { return bytes_.get(); }

 private:
  std::function<Result<std::string>()> to_json_;
  std::shared_ptr<const std::string> bytes_;
  std::shared_ptr<const std::string> json_line_;
};

// Where a reply goes. A target with nothing set is "none": the reply is not
// decoded.
struct Target {
  // Receives the JSON text of one value.
  std::function<Result<void>(std::string_view json)> json;
  // A byte buffer, for the bytes content types.
  std::string* bytes = nullptr;
  // Optional, next to `json`: receives a JSON reply's whole body, handed
  // over rather than copied, so that the target can keep views into it.
  // Other formats, and decoders that only see text, use `json`.
  std::function<Result<void>(std::string body)> json_body;
  // Optional, next to `json_body`: sees the reply's body while it arrives,
  // on the calling thread, before json_body gets it (see
  // httpclient::Transport::DoArriving: each view starts at the body's first
  // byte and extends the one before, in the buffer json_body then gets; an
  // empty one says a new reply begins). Only a head start: the reply may
  // turn out not to be JSON, or not to go to json_body at all, and a
  // connection may call it never.
  std::function<void(std::string_view so_far)> json_arriving;

  bool none() const { return !json && !json_body && bytes == nullptr; }
};

// A target for any value with an ADL UnmarshalJSON (records, shared::Response).
template <class T>
Target Into(T& value) {
  return Target{[&value](std::string_view text) -> Result<void> { return UnmarshalJSON(text, value, {}); }};
}
inline Target IntoBytes(std::string& bytes) { return Target{nullptr, &bytes}; }
// A target that keeps the JSON text of the value exactly as it came.
inline Target IntoRawJSON(std::string& text) {
  return Target{[&text](std::string_view json) -> Result<void> {
    text.assign(json);
    return Ok();
  }};
}
Target IntoArray(Array& array);

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Decodes a reply body into the target. An empty body (nothing but blanks)
  // is no failure and leaves the target alone.
  virtual Result<void> Decode(std::string_view body, const Target& target) const = 0;
  virtual Result<std::string> Encode(const BodyValue& value) const = 0;
  // Converts a value into the target through the decoder's format.
  virtual Result<void> Reencode(const BodyValue& value, const Target& target) const = 0;
};

// The shared, stateless decoders.
const Decoder& JSONDecoder();
const Decoder& TBinDecoder();
const Decoder& BytesDecoder();

// The decoder of a content type, exactly matched; the fallback's decoder for
// anything else, and JSON when the fallback is not known either.
const Decoder& DecoderFor(std::string_view content_type, std::string_view fallback);

// The extent of the first JSON value in text after leading blanks: its start
// and end offsets, or nothing when only blanks are there. Only structure is
// checked (brackets and strings); the parser checks the rest.
struct ValueExtent {
  size_t begin = 0;
  size_t end = 0;
};
Result<std::optional<ValueExtent>> FirstValue(std::string_view text);

}  // namespace vivodareze::quorvex::v2::connection
