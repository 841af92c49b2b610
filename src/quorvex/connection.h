// The transport model every client operation uses.
//
// A Connection makes Requests and sends them; the answer is a Response. The
// implementations are a connection to one endpoint (quorvex/http), the
// failover connection over several endpoints (quorvex/cluster), the
// authenticating and repeating wrappers (quorvex/http) and the agency
// connection (quorvex/agency). All of them are shared by every thread of a
// process; a Request and a Response belong to one caller at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "quorvex/authentication.h"
#include "quorvex/body.h"
#include "quorvex/ids.h"
#include "quorvex/raw_object.h"
#include "quorvex/target.h"

namespace vivodareze::quorvex {

class Request {
 public:
  virtual ~Request() = default;
  // A copy that can be sent on its own (it shares the encoded body bytes).
  virtual std::shared_ptr<Request> Clone() const = 0;
  virtual const std::string& Method() const = 0;
  // The path relative to the endpoint; a leading "/" makes no difference.
  virtual const std::string& Path() const = 0;
  // One value is the whole body; two are merged into one object, the first
  // one's members winning.
  virtual Result<void> SetBody(std::vector<Body> bodies) = 0;
  Result<void> SetBody(Body body) { return SetBody(std::vector<Body>{std::move(body)}); }
  // A list of documents; with merge maps, map i's members are laid over
  // document i.
  virtual Result<void> SetBodyArray(const Body& body_array, const std::vector<MergeMap>* merge_array) = 0;
  // A list of documents in the import form.
  virtual Result<void> SetBodyImportArray(const Body& body_array) = 0;
  // Both replace an earlier value under the same key.
  virtual Request& SetHeader(std::string_view key, std::string_view value) = 0;
  virtual Request& SetQuery(std::string_view key, std::string_view value) = 0;
  // Whether the request was written out during its last sending.
  virtual bool Written() const = 0;
};

class Response;
using ResponsePtr = std::shared_ptr<Response>;

// The elements of an array answer, each a response of its own. An element's
// response is made when it is asked for, so that a long array costs the
// places of its elements rather than a response for each at once.
class ResponseList {
 public:
  ResponseList() = default;
  ResponseList(size_t size, std::function<ResponsePtr(size_t)> at) : size_(size), at_(std::move(at)) {}
  // Responses made ahead.
  explicit ResponseList(std::vector<ResponsePtr> responses)
      : size_(responses.size()),
        at_([all = std::make_shared<const std::vector<ResponsePtr>>(std::move(responses))](size_t i) {
          return (*all)[i];
        }) {}

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Element i (below size()).
  ResponsePtr operator[](size_t i) const { return at_(i); }

  class iterator {
   public:
    using value_type = ResponsePtr;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const ResponseList* list, size_t i) : list_(list), i_(i) {}
    ResponsePtr operator*() const { return (*list_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++i_;
      return before;
    }
    bool operator==(const iterator& other) const { return i_ == other.i_; }

   private:
    const ResponseList* list_ = nullptr;
    size_t i_ = 0;
  };
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, size_); }

 private:
  size_t size_ = 0;
  std::function<ResponsePtr(size_t)> at_;
};

class Response {
 public:
  virtual ~Response() = default;
  // No error when the status is one of codes; else the body's error record,
  // or one with the status as code and "Unexpected status code %d".
  virtual Result<void> CheckStatus(std::initializer_list<int> codes) const = 0;
  // Scheme, host and port of the server that answered.
  virtual std::string Endpoint() const = 0;
  virtual std::string Header(std::string_view key) const = 0;
  // One response per element of an array body.
  virtual Result<ResponseList> ParseArrayBody() = 0;
  // The whole body (empty field) or one member of it into target.
  virtual Result<void> ParseBody(std::string_view field, const Target& target) = 0;
  virtual int StatusCode() const = 0;
};

class Connection;
using ConnectionPtr = std::shared_ptr<Connection>;

class Connection {
 public:
  virtual ~Connection() = default;
  // Sends one request under the context's cancellation and deadline.
  virtual Result<ResponsePtr> Do(const Context& ctx, Request& request) = 0;
  virtual std::vector<std::string> Endpoints() const = 0;
  virtual Result<std::shared_ptr<Request>> NewRequest(std::string_view method, std::string_view path) = 0;
  virtual ProtocolSet Protocols() const = 0;
  // A connection that authenticates every request.
  virtual Result<ConnectionPtr> SetAuthentication(AuthenticationPtr auth) = 0;
  // Decodes a raw document in the connection's encoding.
  virtual Result<void> Unmarshal(const RawObject& data, const Target& target) const = 0;
  virtual Result<void> UpdateEndpoints(std::vector<std::string> endpoints) = 0;
};

// The encoder a request delegates its body to.
class BodyBuilder {
 public:
  virtual ~BodyBuilder() = default;
  // Another encoder of the same kind sharing the encoded bytes.
  virtual std::unique_ptr<BodyBuilder> Clone() const = 0;
  // The encoded body; null before a body was set.
  virtual std::shared_ptr<const std::string> GetBody() const = 0;
  virtual std::string GetContentType() const = 0;
  virtual Result<void> SetBody(const std::vector<Body>& bodies) = 0;
  virtual Result<void> SetBodyArray(const Body& body_array, const std::vector<MergeMap>* merge_array) = 0;
  virtual Result<void> SetBodyImportArray(const Body& body_array) = 0;
};

}  // namespace vivodareze::quorvex
