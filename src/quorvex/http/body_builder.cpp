/*
 * Turns the bodies given to a request into the bytes to send, as JSON text, as the binary document
 * format or as raw bytes. The two document encoders share one base that checks the input and
 * merges objects, always on JSON texts, and then hands a single value to Store, where the formats
 * part. Merging goes through a name-ordered map of raw member texts, so the output order is fixed
 * by the names and not by the input. A finished body is an immutable shared string: setting a new
 * one replaces the pointer, which lets clones share it.
 */
#include "quorvex/http/body_builder.h"

#include <map>

#include <fmt/format.h>

#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "platform/record/fields.h"
#include "quorvex/errors.h"
#include "trenbin/builder.h"
#include "trenbin/parser.h"

namespace vivodareze::quorvex::http {
namespace {

using Members = std::map<std::string, std::string>;

// The members of a value as raw JSON texts. The members keep their exact
// text, so numbers pass through a merge unchanged.
Result<Members> ToMembers(const Body& value) {
  // Both null and an empty object come out as no members, and callers that must tell them apart
  // have to look at the value itself. Any other kind, such as a list or a number, is an error.
  auto text = value.JSON();
  if (!text) return Failure(text.error());
  auto parsed = json::Parse(*text);
  if (!parsed) return Failure(parsed.error());
  Members out;
  if (parsed->is_null()) return out;
  if (parsed->kind() != json::Kind::kObject) {
    return Failure(Errorf("json: cannot merge a {} into an object", json::KindName(parsed->kind())));
  }
  // The raw text is copied because text and parsed end with this function. A number written as 1.0
  // stays 1.0, and a name listed twice keeps its last value.
  for (const json::Member& m : parsed->members()) out[m.key] = std::string(m.value.raw());
  return out;
}

std::string MembersJSON(const Members& members) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [k, v] : members) {
    w.Key(k);
    (void)w.Raw(v);  // texts that came out of the parser are valid JSON
  }
  w.EndObject();
  return w.Take();
}

Error NotASlice(const Body& b) {
  return ApplyWithStack(NewInvalidArgumentError(fmt::format("bodyArray must be slice, got {}", b.KindName())));
}

// The JSON of a body list, element i merged with merge entry i when given.
Result<std::string> ArrayJSON(const Body& list, const std::vector<MergeMap>* merge) {
  // Without merge entries the list is encoded as it stands, and its elements may be of any kind.
  // With them, each element goes through the object merge, so a number in the list then fails the
  // whole call.
  if (merge == nullptr) return list.JSON();
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    Body over;
    // Elements beyond the last merge entry are merged with a null body, and surplus merge entries
    // are ignored. For example, [{"a":1},{"b":2}] with the one entry {"a":9} gives
    // [{"a":9},{"b":2}].
    if (i < merge->size()) {
      // The merge map is a map of bodies; its JSON is an object in name order.
      std::string obj = "{";
      bool first = true;
      for (const auto& [k, v] : (*merge)[i]) {
        auto text = v.JSON();
        if (!text) return Failure(text.error());
        if (!first) obj += ',';
        first = false;
        json::AppendQuoted(obj, k);
        obj += ':';
        obj += *text;
      }
      obj += '}';
      over = Body::FromJSON(std::move(obj));
    }
    auto merged = MergeObjectJSON(list.At(i), over);
    if (!merged) return merged;
    out += *merged;
  }
  out += ']';
  return out;
}

// Common to the JSON and binary-format encoders: they differ only in how a
// JSON text becomes the body's bytes.
class EncodingBodyBuilder : public BodyBuilder {
 public:
  Result<void> SetBody(const std::vector<Body>& bodies) override {
    // One or two bodies are accepted. A single body goes to Store without a merge, so it need not
    // be an object and keeps its member order; two bodies must each be an object or null.
    if (bodies.empty()) return Failure(ApplyWithStack(New("Must provide at least 1 body")));
    if (bodies.size() > 2) return Failure(ApplyWithStack(New("Must provide at most 2 bodies")));
    if (bodies.size() == 1) return Store(bodies[0]);
    // The first body's members win over the second's.
    auto merged = MergeObjectJSON(bodies[1], bodies[0]);
    // The arguments above are swapped on purpose, since the merge lets its second argument win:
    // bodies {"a":1} and {"a":2,"b":3} give {"a":1,"b":3}.
    if (!merged) return Failure(ApplyWithStack(merged.error()));
    return Store(Body::FromJSON(std::move(*merged)));
  }

  Result<void> SetBodyArray(const Body& body_array, const std::vector<MergeMap>* merge_array) override {
    if (body_array.kind() != Body::Kind::kList) return Failure(NotASlice(body_array));
    if (merge_array == nullptr) return Store(body_array);
    auto text = ArrayJSON(body_array, merge_array);
    if (!text) return Failure(ApplyWithStack(text.error()));
    return Store(Body::FromJSON(std::move(*text)));
  }

  std::shared_ptr<const std::string> GetBody() const override { return body_; }

 protected:
  // Encodes one value and makes it the body. Both implementations assign body_ only after the
  // encoding succeeded, so a failed call leaves the earlier body in place.
  virtual Result<void> Store(const Body& value) = 0;
  // Null until a body has been set. The string is never changed once stored, because clones may
  // hold the same one.
  std::shared_ptr<const std::string> body_;
};

class JSONBodyBuilder : public EncodingBodyBuilder {
 public:
  std::unique_ptr<BodyBuilder> Clone() const override {
    auto c = std::make_unique<JSONBodyBuilder>();
    // Sharing the pointer is enough: a later set on either builder swaps its own pointer and
    // leaves the other's bytes alone.
    c->body_ = body_;
    return c;
  }
  std::string GetContentType() const override { return "application/json"; }

  // Writes one JSON text per line with a newline after each, the last included. The list {"a":1},
  // null, {"b":2} becomes four pieces of output: the first object, a newline, the empty line for
  // null, then the second object and its newline. An empty list gives an empty body, not a null
  // one.
  Result<void> SetBodyImportArray(const Body& body_array) override {
    if (body_array.kind() != Body::Kind::kList) return Failure(NotASlice(body_array));
    std::string out;
    for (size_t i = 0; i < body_array.size(); ++i) {
      Body element = body_array.At(i);
      // An absent element is an empty line.
      if (!element.is_null()) {
        auto text = element.JSON();
        if (!text) return Failure(ApplyWithStack(text.error()));
        out += *text;
      }
      out += '\n';
    }
    body_ = std::make_shared<const std::string>(std::move(out));
    return Ok();
  }

 protected:
  Result<void> Store(const Body& value) override {
    auto text = value.JSON();
    if (!text) return Failure(ApplyWithStack(text.error()));
    body_ = std::make_shared<const std::string>(std::move(*text));
    return Ok();
  }
};

class TrenBinBodyBuilder : public EncodingBodyBuilder {
 public:
  std::unique_ptr<BodyBuilder> Clone() const override {
    auto c = std::make_unique<TrenBinBodyBuilder>();
    c->body_ = body_;
    return c;
  }
  std::string GetContentType() const override { return "application/x-trenbin"; }

  Result<void> SetBodyImportArray(const Body& body_array) override {
    if (body_array.kind() != Body::Kind::kList) return Failure(NotASlice(body_array));
    // The binary format has no line form here: the import list is encoded as one list value, the
    // same as SetBodyArray without merge entries.
    return Store(body_array);
  }

 protected:
  Result<void> Store(const Body& value) override {
    auto encoded = value.TrenBin();
    if (!encoded) return Failure(ApplyWithStack(encoded.error()));
    const auto& bytes = encoded->bytes();
    // Copied by range and not as a C string, so zero bytes within the encoding are kept.
    body_ = std::make_shared<const std::string>(bytes.begin(), bytes.end());
    return Ok();
  }
};

// Sends bytes under the content type given at construction. SetBody takes the first value only and
// insists on the bytes kind; the two list setters succeed without effect and leave the body as it
// was.
class BinaryBodyBuilder : public BodyBuilder {
 public:
  explicit BinaryBodyBuilder(std::string content_type) : content_type_(std::move(content_type)) {}
  std::unique_ptr<BodyBuilder> Clone() const override {
    auto c = std::make_unique<BinaryBodyBuilder>(content_type_);
    c->body_ = body_;
    return c;
  }
  std::shared_ptr<const std::string> GetBody() const override { return body_; }
  std::string GetContentType() const override { return content_type_; }

  Result<void> SetBody(const std::vector<Body>& bodies) override {
    if (bodies.empty()) return Failure(ApplyWithStack(New("must provide at least 1 body")));
    // The bytes travel unchanged; further values are ignored.
    if (bodies[0].kind() != Body::Kind::kBytes) {
      return Failure(ApplyWithStack(New("must provide body as a []byte type")));
    }
    // A bytes value that has no raw bytes to hand out falls through to its JSON text below.
    if (const std::string* raw = bodies[0].RawBytes()) {
      body_ = std::make_shared<const std::string>(*raw);
      return Ok();
    }
    auto bytes = bodies[0].JSON();
    if (!bytes) return Failure(ApplyWithStack(bytes.error()));
    body_ = std::make_shared<const std::string>(std::move(*bytes));
    return Ok();
  }
  Result<void> SetBodyArray(const Body&, const std::vector<MergeMap>*) override { return Ok(); }
  Result<void> SetBodyImportArray(const Body&) override { return Ok(); }

 private:
  std::string content_type_;
  std::shared_ptr<const std::string> body_;
};

}  // namespace

Result<std::string> MergeObjectJSON(const Body& object, const Body& merge) {
  auto object_members = ToMembers(object);
  if (!object_members) return Failure(object_members.error());
  auto merge_members = ToMembers(merge);
  if (!merge_members) return Failure(merge_members.error());
  // When both sides are empty, merge alone decides the result: null merged with {} gives {}, while
  // {} merged with null gives null.
  if (object_members->empty() && merge_members->empty()) {
    // Neither has members: the merge value as it is (null when absent).
    if (merge.is_null()) return std::string("null");
    return std::string("{}");
  }
  Members out = std::move(*object_members);
  // Assigning over the object's members is what makes merge win; names found on one side only are
  // kept from that side.
  for (auto& [k, v] : *merge_members) out[k] = std::move(v);
  return MembersJSON(out);
}

std::unique_ptr<BodyBuilder> NewJSONBodyBuilder() { return std::make_unique<JSONBodyBuilder>(); }
std::unique_ptr<BodyBuilder> NewTrenBinBodyBuilder() { return std::make_unique<TrenBinBodyBuilder>(); }
std::unique_ptr<BodyBuilder> NewBinaryBodyBuilder(std::string content_type) {
  return std::make_unique<BinaryBodyBuilder>(std::move(content_type));
}

}  // namespace vivodareze::quorvex::http
