/*
 * Converts request bodies to wire bytes and reply bodies to the caller's target, in JSON, a binary
 * format or plain bytes. DecoderFor picks a shared, stateless decoder by content type. The binary
 * decoder goes through JSON text in both directions, so targets and body values need to know only
 * JSON. Both structured decoders hand over the first value of the text and treat an empty body as
 * success with the target unchanged.
 */
#include "quorvex/v2/connection/decoder.h"

#include "quorvex/v2/connection/scanner.h"
#include "trenbin/dumper.h"
#include "trenbin/io.h"
#include "trenbin/parser.h"
#include "trenbin/slice.h"

namespace vivodareze::quorvex::v2::connection {

const Error ErrReaderOutputBytes = Sentinel("use *[]byte as output argument");
const Error ErrWriterInputBytes = Sentinel("use []byte as input argument");

// The newline is added once here, so the JSON encoder can send the stored line as it is. Copies of
// the value share the text, which is const for that reason.
BodyValue BodyValue::RawJSON(std::string json) {
  json.push_back('\n');
  BodyValue v;
  v.json_line_ = std::make_shared<const std::string>(std::move(json));
  return v;
}

BodyValue BodyValue::Bytes(std::string bytes) {
  BodyValue v;
  v.bytes_ = std::make_shared<const std::string>(std::move(bytes));
  return v;
}

// The function is kept and runs each time JSON text is needed. Its result is not cached, and its
// failure surfaces at encoding, not here.
BodyValue BodyValue::Encoded(std::function<Result<std::string>()> to_json) {
  BodyValue v;
  v.to_json_ = std::move(to_json);
  return v;
}

// A value built from bytes has neither a stored line nor a function, and so ends in the failure.
Result<std::string> BodyValue::JSON() const {
  if (json_line_) return std::string(raw_json());
  if (!to_json_) return Failure(New("a byte body has no JSON form"));
  return to_json_();
}

// Answers offsets into the text, or no extent when it is all blanks. For ` {"code":3} trailing`
// the value begins at 1 and ends at 11, and the word after it is ignored.
Result<std::optional<ValueExtent>> FirstValue(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size() && IsJSONBlank(text[begin])) ++begin;
  if (begin == text.size()) return std::optional<ValueExtent>();
  // The usual reply is one object or array and nothing after it: its extent
  // is the trimmed text, and the parser checks the inside. Only a text that
  // does not end with the matching bracket is scanned for its first value.
  size_t last = text.size();
  while (last > begin && IsJSONBlank(text[last - 1])) --last;
  if ((text[begin] == '{' && text[last - 1] == '}') || (text[begin] == '[' && text[last - 1] == ']')) {
    if (last - begin >= 2) return std::optional<ValueExtent>(ValueExtent{begin, last});
  }
  ValueScanner scanner;
  auto end = scanner.Scan(text.substr(begin), true);
  if (!end) return Failure(end.error());
  // The scanner counts from the first non-blank character, so begin is added back to get an offset
  // into the whole text.
  return std::optional<ValueExtent>(ValueExtent{begin, begin + **end});
}

namespace {

// Hands one JSON value to a target; text after the value is not looked at.
Result<void> DecodeJSONText(std::string_view body, const Target& target) {
  auto extent = FirstValue(body);
  if (!extent) return Failure(extent.error());
  if (!*extent) return Ok();  // an empty body leaves the target alone
  // Tested after the empty case, so an empty body succeeds even for a target that takes no JSON.
  if (!target.json) return Failure(New("cannot decode a JSON value into a byte buffer"));
  // The target gets a view into the body. For the binary format that body is a temporary string,
  // so the view must not be kept after the call.
  return target.json(body.substr((*extent)->begin, (*extent)->end - (*extent)->begin));
}

class JSON final : public Decoder {
 public:
  Result<void> Decode(std::string_view body, const Target& target) const override {
    return DecodeJSONText(body, target);
  }
  Result<std::string> Encode(const BodyValue& value) const override {
    // A stored line already ends in a newline; text made on demand gets one below, so both kinds
    // look the same on the wire.
    if (value.json_line()) return *value.json_line();
    auto text = value.JSON();
    if (!text) return Failure(text.error());
    text->push_back('\n');
    return text;
  }
  Result<void> Reencode(const BodyValue& value, const Target& target) const override {
    if (value.json_line()) return DecodeJSONText(value.raw_json(), target);
    auto text = value.JSON();
    if (!text) return Failure(text.error());
    return DecodeJSONText(*text, target);
  }
};

class TBin final : public Decoder {
 public:
  Result<void> Decode(std::string_view body, const Target& target) const override {
    // Zero bytes hold no binary value to read, so this returns before the conversion and leaves
    // the target alone, as JSON does.
    if (body.empty()) return Ok();
    auto json = ToJSON(body);
    if (!json) return Failure(json.error());
    return DecodeJSONText(*json, target);
  }
  Result<std::string> Encode(const BodyValue& value) const override {
    auto text = value.JSON();
    if (!text) return Failure(text.error());
    auto encoded = trenbin::ParseJSONFromUTF8(*text);
    if (!encoded) return Failure(encoded.error());
    // The reference points into the encoded value, so the bytes are copied out before that goes
    // away.
    const auto& bytes = encoded->bytes();
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  // Takes the full trip through the binary form, so the target sees the value as a peer using that
  // format would return it.
  Result<void> Reencode(const BodyValue& value, const Target& target) const override {
    auto encoded = Encode(value);
    if (!encoded) return Failure(encoded.error());
    return Decode(*encoded, target);
  }

 private:
  static Result<std::string> ToJSON(std::string_view bytes) {
    std::string out;
    trenbin::StringWriter writer(&out);
    trenbin::Dumper dumper(writer);
    auto r = dumper.Append(trenbin::Slice::FromString(bytes));
    if (!r) return Failure(r.error());
    return out;
  }
};

class Bytes final : public Decoder {
 public:
  Result<void> Decode(std::string_view body, const Target& target) const override {
    // A missing buffer is an error even when the body is empty, unlike in the other two decoders.
    if (target.bytes == nullptr) return Failure(ErrReaderOutputBytes);
    target.bytes->assign(body);
    return Ok();
  }
  Result<std::string> Encode(const BodyValue& value) const override {
    if (value.bytes() == nullptr) return Failure(ErrWriterInputBytes);
    return *value.bytes();
  }
  Result<void> Reencode(const BodyValue&, const Target&) const override { return Ok(); }
};

// Compares the whole string exactly, so parameters such as a charset have to be cut off
// beforehand. Null means unlisted and lets DecoderFor try its next choice.
const Decoder* Listed(std::string_view content_type) {
  if (content_type == kContentTypeText || content_type == kContentTypeZip ||
      content_type == kContentTypeOctetStream) {
    return &BytesDecoder();
  }
  if (content_type == kContentTypeJSON) return &JSONDecoder();
  if (content_type == kContentTypeTBin) return &TBinDecoder();
  return nullptr;
}

}  // namespace

// Each accessor returns the same object for the life of the program, so decoders can be compared
// by address and references to them kept.
const Decoder& JSONDecoder() {
  static const JSON d;
  return d;
}
const Decoder& TBinDecoder() {
  static const TBin d;
  return d;
}
const Decoder& BytesDecoder() {
  static const Bytes d;
  return d;
}

// The reply's own type wins, then the fallback, then JSON, so there is a decoder for every input.
// An empty type with the fallback "weird" ends at JSON.
const Decoder& DecoderFor(std::string_view content_type, std::string_view fallback) {
  if (const Decoder* d = Listed(content_type)) return *d;
  if (const Decoder* d = Listed(fallback)) return *d;
  return JSONDecoder();
}

}  // namespace vivodareze::quorvex::v2::connection
