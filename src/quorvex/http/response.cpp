/*
 * Turns HTTP answers into status results, decoded members and lists of element responses, for JSON
 * text and for the binary format. The unnamed namespace holds the shared status and decoding
 * steps, and the element classes that stand for single items of an array answer. Whole responses
 * move the body into a shared string, which their elements also hold, so an element can outlive
 * the response it came from. CheckStatus runs the body through the response's own ParseBody when
 * the status is not accepted, so it shares the state that ParseBody fills.
 */
#include "quorvex/http/response.h"

#include <fmt/format.h>

#include "platform/json/check.h"
#include "platform/json/text_reader.h"
#include "platform/url/url.h"
#include "quorvex/codec.h"
#include "quorvex/errors.h"

namespace vivodareze::quorvex::http {
namespace {

// Decodes a member's JSON into the target; a null member counts as absent.
Result<void> DecodeMember(std::string_view member, const Target& target) {
  if (member == "null") return Ok();
  auto r = target.DecodeJSON(member);
  if (!r) return Failure(ApplyWithStack(r.error()));
  return Ok();
}

// ParseBody over one checked object's text: one member, or the whole object.
Result<void> ParseObject(std::string_view object, std::string_view field, const Target& target) {
  if (!field.empty()) {
    auto member = json::FindMember(object, field);
    // An absent member is a success that leaves the target untouched, so callers see their preset
    // value rather than an error.
    if (!member) return Ok();
    return DecodeMember(*member, target);
  }
  auto r = target.DecodeObject(object);
  if (!r) return Failure(ApplyWithStack(r.error()));
  return Ok();
}

// The caller supplies the article within what, as in "an object", because the text is placed
// straight after "into".
Error NotAn(std::string_view what, json::Kind kind) {
  return ApplyWithStack(Errorf("json: cannot unmarshal {} into {}", json::KindName(kind), what));
}

// Accepted codes are compared before the body is read, so a 201 answer with a body that is not
// JSON still passes when 201 is listed. Otherwise the whole body is decoded as an error record,
// which wins over the plain status: with errorNum 4 and no code, the result carries code 0 even if
// the status was 500.
Result<void> CheckStatusCommon(int status, std::initializer_list<int> codes, Response& self) {
  for (int c : codes) {
    if (c == status) return Ok();
  }
  SorvelError body_error;
  // A body that fails to parse is not reported as such; it falls through to the generic error. An
  // empty 503 body gives "Unexpected status code 503".
  if (self.ParseBody("", TargetOf(&body_error)) && body_error.HasError) {
    return Failure(body_error.AsError());
  }
  return Failure(NewSorvelError(status, 0, fmt::format("Unexpected status code {}", status)));
}

// One element of a JSON array answer: an object inside the checked body.
class JSONElement : public Response {
 public:
  // start is the offset of the element's first byte, and Skip returns the text it passes over.
  // body_ must stay declared before object_, since object_ is built from *body_ and views into it.
  JSONElement(std::shared_ptr<const std::string> body, uint32_t start)
      : body_(std::move(body)), object_(json::TextReader(*body_, start).Skip()) {}

  Result<void> CheckStatus(std::initializer_list<int> codes) const override {
    return CheckStatusCommon(StatusCode(), codes, const_cast<JSONElement&>(*this));
  }
  std::string Endpoint() const override { return ""; }
  std::string Header(std::string_view) const override { return ""; }
  Result<ResponseList> ParseArrayBody() override {
    return Failure(ApplyWithStack(NewInvalidArgumentError("ParseArrayBody not allowed")));
  }
  Result<void> ParseBody(std::string_view field, const Target& target) override {
    return ParseObject(object_, field, target);
  }
  // The element has no HTTP status, so one is derived once and kept: 200 unless "error" is the
  // literal true, then 500 or the element's own code. {"error":true,"code":409} gives 409, while
  // {"error":"yes","code":400} stays at 200.
  int StatusCode() const override {
    if (!status_) {
      int status = 200;
      auto error = json::FindMember(object_, "error");
      if (error && *error == "true") {
        status = 500;
        int code = 0;
        auto c = json::FindMember(object_, "code");
        // The kind is tested before the read, so a code such as "x" leaves the status at 500.
        if (c && json::TextReader(*c).Peek() == json::Kind::kNumber && json::Read(*c, code)) status = code;
      }
      status_ = status;
    }
    return *status_;
  }

  std::string_view text() const { return object_; }

 private:
  std::shared_ptr<const std::string> body_;
  std::string_view object_;  // into body_
  mutable std::optional<int> status_;
};

// One element of a binary-format array answer.
class TBinElement : public Response {
 public:
  // The slice views bytes of the shared body, so body_ is held to keep them alive.
  TBinElement(std::shared_ptr<const std::string> body, trenbin::Slice slice)
      : body_(std::move(body)), slice_(slice) {}

  Result<void> CheckStatus(std::initializer_list<int> codes) const override {
    return CheckStatusCommon(StatusCode(), codes, const_cast<TBinElement&>(*this));
  }
  std::string Endpoint() const override { return ""; }
  std::string Header(std::string_view) const override { return ""; }
  Result<ResponseList> ParseArrayBody() override {
    return Failure(ApplyWithStack(NewInvalidArgumentError("ParseArrayBody not allowed")));
  }
  Result<void> ParseBody(std::string_view field, const Target& target) override;
  // Follows the JSON element's rule, but the array walk does not demand objects here, so an item
  // of another kind is screened out first and reports 200.
  int StatusCode() const override {
    if (!status_) {
      int status = 200;
      if (slice_.IsObject()) {
        auto error = slice_.Get("error");
        if (error && error->IsBool() && error->GetBool().value_or(false)) {
          status = 500;
          auto code = slice_.Get("code");
          if (code && code->IsInteger()) {
            if (auto v = code->GetInt()) status = static_cast<int>(*v);
          }
        }
      }
      status_ = status;
    }
    return *status_;
  }

 private:
  std::shared_ptr<const std::string> body_;
  trenbin::Slice slice_;
  mutable std::optional<int> status_;
};

Result<void> ParseTBin(trenbin::Slice value, std::string_view field, const Target& target) {
  if (!field.empty()) {
    auto member = value.Get(field);
    if (!member) return Failure(ApplyWithStack(member.error()));
    if (member->IsNone()) return Ok();
    value = *member;
  }
  // Tested after the lookup, so a failing Get is still reported when there is no target to fill.
  if (target.empty()) return Ok();
  auto r = target.DecodeTrenBin(value);
  if (!r) return Failure(ApplyWithStack(r.error()));
  return Ok();
}

Result<void> TBinElement::ParseBody(std::string_view field, const Target& target) {
  return ParseTBin(slice_, field, target);
}

}  // namespace

Result<void> CheckStatusOf(int status, std::initializer_list<int> codes, Response& body) {
  return CheckStatusCommon(status, codes, body);
}

// Path and query are dropped, and text that does not parse gives an empty endpoint instead of an
// error.
std::string EndpointOfURL(std::string_view text) {
  auto u = url::Parse(text);
  if (!u) return "";
  return u->scheme + "://" + u->host;
}

// The view points into the shared body. For a whole response it is the body as received, without
// the JSON check that ParseBody makes.
std::optional<std::string_view> JSONText(const Response& response) {
  if (const auto* element = dynamic_cast<const JSONElement*>(&response)) return element->text();
  if (const auto* whole = dynamic_cast<const JSONResponse*>(&response)) return std::string_view(whole->RawResponse());
  return std::nullopt;
}

// body_ is declared before resp_, so the body is moved out before the rest of resp is. Swapping
// the two members would leave body_ reading from a moved-from response.
JSONResponse::JSONResponse(httpclient::Response resp)
    : body_(std::make_shared<const std::string>(std::move(resp.body))), resp_(std::move(resp)) {
  resp_.body.clear();
}

Result<void> JSONResponse::CheckStatus(std::initializer_list<int> codes) const {
  // Although this method is const, the call can fill members_ through ParseBody, so it needs the
  // same single user as the other calls.
  return CheckStatusCommon(resp_.status, codes, const_cast<JSONResponse&>(*this));
}

std::string JSONResponse::Endpoint() const { return EndpointOfURL(resp_.url); }

Result<void> JSONResponse::ParseBody(std::string_view field, const Target& target) {
  if (!members_) {
    // Split into members even without a target; a body that is no object
    // fails now and again on every later call.
    if (auto checked = json::Check(*body_); !checked) return Failure(ApplyWithStack(checked.error()));
    json::TextReader r(*body_);
    if (json::Kind kind = r.Peek(); kind != json::Kind::kObject) return Failure(NotAn("an object", kind));
    r.Enter();
    std::string_view key;
    size_t count = 0;
    // walk is a copy, so counting leaves r at the first member for the second pass, and the vector
    // is reserved at its exact size.
    for (json::TextReader walk = r; walk.NextMember(key); ++count) (void)walk.Skip();
    std::vector<uint32_t> starts;
    starts.reserve(count);
    while (r.NextMember(key)) {
      // key views the raw text inside the quotes. In {"id":1} it begins at offset 2, so 1 is
      // stored.
      starts.push_back(static_cast<uint32_t>(key.data() - body_->data() - 1));  // the key's opening quote
      (void)r.Skip();
    }
    // Stored only after the full walk, so a set members_ means that the body was checked and is an
    // object.
    members_ = std::move(starts);
  }
  if (target.empty()) return Ok();
  if (field.empty()) return ParseObject(*body_, field, target);
  // The last member of that name, as the object's own lookup finds it.
  for (auto it = members_->rbegin(); it != members_->rend(); ++it) {
    json::TextReader r(*body_, *it);
    std::string_view key;
    if (!r.NextMember(key)) continue;
    // Keys are compared raw when they decode to themselves, and are decoded only otherwise, so a
    // key written with escapes still matches its plain name. The reader now stands at the value,
    // whose text Skip returns.
    if (json::DecodesToItself(key) ? key == field : json::Decoded(key) == field) return DecodeMember(r.Skip(), target);
  }
  return Ok();
}

Result<ResponseList> JSONResponse::ParseArrayBody() {
  if (!elements_) {
    if (auto checked = json::Check(*body_); !checked) return Failure(ApplyWithStack(checked.error()));
    json::TextReader r(*body_);
    if (json::Kind kind = r.Peek(); kind != json::Kind::kArray) return Failure(NotAn("an array of objects", kind));
    r.Enter();
    // Two walks, the first to count: the places take four bytes per element
    // and no more (a growing vector could take three times that at once).
    size_t count = 0;
    for (json::TextReader walk = r; walk.NextItem(); ++count) {
      // One item that is no object fails the whole call before elements_ is set.
      if (json::Kind kind = walk.Peek(); kind != json::Kind::kObject) return Failure(NotAn("an object", kind));
      (void)walk.Skip();
    }
    std::vector<uint32_t> starts;
    starts.reserve(count);
    while (r.NextItem()) {
      // This is the start that JSONElement takes: for [{},{}] the offsets are 1 and 4.
      starts.push_back(static_cast<uint32_t>(r.pos()));
      (void)r.Skip();
    }
    elements_ = std::make_shared<const std::vector<uint32_t>>(std::move(starts));
  }
  // The list captures shared pointers to the body and the offsets, not this response, and builds
  // an element when asked for one.
  return ResponseList(elements_->size(), [body = body_, starts = elements_](size_t i) -> ResponsePtr {
    return std::make_shared<JSONElement>(body, (*starts)[i]);
  });
}

TBinResponse::TBinResponse(httpclient::Response resp)
    : body_(std::make_shared<const std::string>(std::move(resp.body))), resp_(std::move(resp)) {
  resp_.body.clear();
}

trenbin::Slice TBinResponse::slice() const { return trenbin::Slice::FromString(*body_); }

Result<void> TBinResponse::CheckStatus(std::initializer_list<int> codes) const {
  return CheckStatusCommon(resp_.status, codes, const_cast<TBinResponse&>(*this));
}

std::string TBinResponse::Endpoint() const { return EndpointOfURL(resp_.url); }

Result<void> TBinResponse::ParseBody(std::string_view field, const Target& target) {
  return ParseTBin(slice(), field, target);
}

// Here the elements are built up front and the finished list is kept. An error midway leaves
// body_array_ unset, so a later call walks the array again.
Result<ResponseList> TBinResponse::ParseArrayBody() {
  if (!body_array_) {
    auto it = trenbin::NewArrayIterator(slice());
    if (!it) return Failure(ApplyWithStack(it.error()));
    std::vector<ResponsePtr> elements;
    while (it->IsValid()) {
      auto v = it->Value();
      if (!v) return Failure(ApplyWithStack(v.error()));
      elements.push_back(std::make_shared<TBinElement>(body_, *v));
      if (auto r = it->Next(); !r) return Failure(ApplyWithStack(r.error()));
    }
    body_array_ = ResponseList(std::move(elements));
  }
  return *body_array_;
}

}  // namespace vivodareze::quorvex::http
