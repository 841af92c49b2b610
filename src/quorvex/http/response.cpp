#include "quorvex/http/response.h"

#include <fmt/format.h>

#include "platform/url/url.h"
#include "quorvex/codec.h"
#include "quorvex/errors.h"

namespace vivodareze::quorvex::http {
namespace {

// Decodes a member's JSON into the target; a null member counts as absent.
Result<void> DecodeMember(const json::Value& member, const Target& target) {
  if (member.is_null()) return Ok();
  auto r = target.DecodeJSON(member.raw());
  if (!r) return Failure(ApplyWithStack(r.error()));
  return Ok();
}

// ParseBody over one parsed object: one member, or the whole object.
Result<void> ParseObject(const json::Value& object, std::string_view field, const Target& target) {
  if (!field.empty()) {
    const json::Value* member = object.Find(field);
    if (member == nullptr) return Ok();
    return DecodeMember(*member, target);
  }
  auto r = target.DecodeObject(object.raw(), object);
  if (!r) return Failure(ApplyWithStack(r.error()));
  return Ok();
}

Result<void> CheckStatusCommon(int status, std::initializer_list<int> codes, Response& self) {
  for (int c : codes) {
    if (c == status) return Ok();
  }
  SorvelError body_error;
  if (self.ParseBody("", TargetOf(&body_error)) && body_error.HasError) {
    return Failure(body_error.AsError());
  }
  return Failure(NewSorvelError(status, 0, fmt::format("Unexpected status code {}", status)));
}

// One element of a JSON array answer.
class JSONElement : public Response {
 public:
  JSONElement(std::shared_ptr<const std::string> body, json::Value object)
      : body_(std::move(body)), object_(std::move(object)) {}

  Result<void> CheckStatus(std::initializer_list<int> codes) const override {
    return CheckStatusCommon(StatusCode(), codes, const_cast<JSONElement&>(*this));
  }
  std::string Endpoint() const override { return ""; }
  std::string Header(std::string_view) const override { return ""; }
  Result<std::vector<ResponsePtr>> ParseArrayBody() override {
    return Failure(ApplyWithStack(NewInvalidArgumentError("ParseArrayBody not allowed")));
  }
  Result<void> ParseBody(std::string_view field, const Target& target) override {
    return ParseObject(object_, field, target);
  }
  int StatusCode() const override {
    if (!status_) {
      int status = 200;
      const json::Value* error = object_.Find("error");
      if (error != nullptr && error->kind() == json::Kind::kBool && error->boolean()) {
        status = 500;
        int code = 0;
        const json::Value* c = object_.Find("code");
        if (c != nullptr && c->kind() == json::Kind::kNumber && json::Read(c->raw(), code)) status = code;
      }
      status_ = status;
    }
    return *status_;
  }

 private:
  std::shared_ptr<const std::string> body_;
  json::Value object_;  // views into body_
  mutable std::optional<int> status_;
};

// One element of a binary-format array answer.
class TBinElement : public Response {
 public:
  TBinElement(std::shared_ptr<const std::string> body, trenbin::Slice slice)
      : body_(std::move(body)), slice_(slice) {}

  Result<void> CheckStatus(std::initializer_list<int> codes) const override {
    return CheckStatusCommon(StatusCode(), codes, const_cast<TBinElement&>(*this));
  }
  std::string Endpoint() const override { return ""; }
  std::string Header(std::string_view) const override { return ""; }
  Result<std::vector<ResponsePtr>> ParseArrayBody() override {
    return Failure(ApplyWithStack(NewInvalidArgumentError("ParseArrayBody not allowed")));
  }
  Result<void> ParseBody(std::string_view field, const Target& target) override;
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

std::string EndpointOfURL(std::string_view text) {
  auto u = url::Parse(text);
  if (!u) return "";
  return u->scheme + "://" + u->host;
}

JSONResponse::JSONResponse(httpclient::Response resp)
    : body_(std::make_shared<const std::string>(std::move(resp.body))), resp_(std::move(resp)) {
  resp_.body.clear();
}

Result<void> JSONResponse::CheckStatus(std::initializer_list<int> codes) const {
  return CheckStatusCommon(resp_.status, codes, const_cast<JSONResponse&>(*this));
}

std::string JSONResponse::Endpoint() const { return EndpointOfURL(resp_.url); }

Result<void> JSONResponse::ParseBody(std::string_view field, const Target& target) {
  if (!body_object_) {
    // Split into members even without a target; a body that is no object
    // fails now and again on every later call.
    auto parsed = json::Parse(*body_);
    if (!parsed) return Failure(ApplyWithStack(parsed.error()));
    if (parsed->kind() != json::Kind::kObject) {
      return Failure(ApplyWithStack(Errorf("json: cannot unmarshal {} into an object", json::KindName(parsed->kind()))));
    }
    body_object_ = std::move(*parsed);
  }
  if (target.empty()) return Ok();
  return ParseObject(*body_object_, field, target);
}

Result<std::vector<ResponsePtr>> JSONResponse::ParseArrayBody() {
  if (!body_array_) {
    auto parsed = json::Parse(*body_);
    if (!parsed) return Failure(ApplyWithStack(parsed.error()));
    if (parsed->kind() != json::Kind::kArray) {
      return Failure(ApplyWithStack(Errorf("json: cannot unmarshal {} into an array of objects", json::KindName(parsed->kind()))));
    }
    for (const json::Value& item : parsed->items()) {
      if (item.kind() != json::Kind::kObject) {
        return Failure(ApplyWithStack(Errorf("json: cannot unmarshal {} into an object", json::KindName(item.kind()))));
      }
    }
    body_array_ = std::move(*parsed);
  }
  std::vector<ResponsePtr> out;
  out.reserve(body_array_->items().size());
  for (const json::Value& item : body_array_->items()) out.push_back(std::make_shared<JSONElement>(body_, item));
  return out;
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

Result<std::vector<ResponsePtr>> TBinResponse::ParseArrayBody() {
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
    body_array_ = std::move(elements);
  }
  return *body_array_;
}

}  // namespace vivodareze::quorvex::http
