/*
 * Implements the bodies made from JSON text and from raw bytes, along with the defaults other
 * kinds inherit. FromJSON parses at once to learn the kind but keeps the original text for
 * sending; a parse error is stored and comes out when the body is encoded. A Body without an
 * implementation acts as JSON null, and the binary form is derived from the JSON text unless a
 * kind overrides it.
 */
#include "quorvex/body.h"

#include "platform/base64/base64.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "trenbin/parser.h"

namespace vivodareze::quorvex {
namespace {

class JSONBody : public Body::Impl {
 public:
  // The parsed value's views point into text_, so the text is stored first
  // and parsed where it stays.
  explicit JSONBody(std::string text) : text_(std::move(text)) {}
  // Must run before any other method, since kind, size and At read parsed_. FromJSON does so
  // before it gives the object out as const.
  Result<void> Parse() {
    auto parsed = json::Parse(text_);
    if (!parsed) return Failure(parsed.error());
    parsed_ = std::move(*parsed);
    return Ok();
  }

  Body::Kind kind() const override {
    switch (parsed_.kind()) {
      case json::Kind::kNull: return Body::Kind::kNull;
      case json::Kind::kBool: return Body::Kind::kBool;
      case json::Kind::kNumber: return Body::Kind::kNumber;
      case json::Kind::kString: return Body::Kind::kString;
      case json::Kind::kArray: return Body::Kind::kList;
      case json::Kind::kObject: return Body::Kind::kMap;
    }
    return Body::Kind::kNull;
  }
  std::string KindName() const override {
    switch (kind()) {
      case Body::Kind::kList: return "slice";
      case Body::Kind::kMap: return "map";
      case Body::Kind::kString: return "string";
      case Body::Kind::kBool: return "bool";
      case Body::Kind::kNumber: return "float64";
      default: return "ptr";
    }
  }
  // Returns the text as it was given, not a new rendering, so spacing and number spelling survive.
  Result<std::string> JSON() const override { return text_; }
  size_t size() const override { return parsed_.kind() == json::Kind::kArray ? parsed_.items().size() : 0; }
  // Copies the element's text into a body of its own, which then does not depend on this list. For
  // [1,"a"], At(1) is a string body, while At(2) is the absent value.
  Body At(size_t i) const override {
    if (i >= size()) return Body();
    return Body::FromJSON(std::string(parsed_.items()[i].raw()));
  }

 private:
  std::string text_;
  json::Value parsed_;
};

// A body whose JSON text did not parse: every encoding reports why.
class BadJSONBody : public Body::Impl {
 public:
  explicit BadJSONBody(Error err) : err_(std::move(err)) {}
  // Any kind but kNull will keep is_null() false, so broken text is not mistaken for an absent
  // value.
  Body::Kind kind() const override { return Body::Kind::kRecord; }
  std::string KindName() const override { return "invalid"; }
  Result<std::string> JSON() const override { return Failure(err_); }

 private:
  Error err_;
};

class BytesBody : public Body::Impl {
 public:
  explicit BytesBody(std::string bytes) : bytes_(std::move(bytes)) {}
  Body::Kind kind() const override { return Body::Kind::kBytes; }
  std::string KindName() const override { return "slice"; }
  // Base64 in quotes: the bytes abc become "YWJj". TrenBin is inherited and converts this same
  // text, so the unencoded bytes are reachable only through RawBytes.
  Result<std::string> JSON() const override {
    std::string out;
    json::AppendQuoted(out, base64::Encode(bytes_));
    return out;
  }
  // Points into this object, so it is valid only while some Body still shares it.
  const std::string* RawBytes() const override { return &bytes_; }

 private:
  std::string bytes_;
};

}  // namespace

Body Body::FromBytes(std::string bytes) { return Body(std::make_shared<BytesBody>(std::move(bytes))); }

Result<trenbin::OwnedSlice> Body::Impl::TrenBin() const {
  auto text = JSON();
  if (!text) return Failure(text.error());
  return trenbin::ParseJSONFromUTF8(*text);
}

Body Body::Impl::At(size_t) const { return Body(); }

Body Body::FromJSON(std::string text) {
  // Created in its final place before parsing, because moving the text afterwards could leave the
  // parsed views dangling.
  auto impl = std::make_shared<JSONBody>(std::move(text));
  if (auto r = impl->Parse(); !r) return Body(std::make_shared<BadJSONBody>(r.error()));
  return Body(std::move(impl));
}

Result<std::string> Body::JSON() const {
  if (!impl_) return std::string("null");
  return impl_->JSON();
}

Result<trenbin::OwnedSlice> Body::TrenBin() const {
  if (!impl_) return trenbin::ParseJSONFromUTF8("null");
  return impl_->TrenBin();
}

}  // namespace vivodareze::quorvex
