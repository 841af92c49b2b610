// Lists of server URLs and the sources the client cache takes them from.
//
// Some callers must treat two lists as the same servers whatever their order
// and path (Equals, Contains, Intersection); others must see any change of
// text or order (EqualsOrder). Entries that do not parse as URLs are compared
// as written.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/error.h"
#include "platform/url/url.h"

namespace vivodareze::client {

class Endpoint : public std::vector<std::string> {
 public:
  using std::vector<std::string>::vector;
  Endpoint() = default;
  explicit Endpoint(std::vector<std::string> v) : std::vector<std::string>(std::move(v)) {}

  bool IsEmpty() const { return empty(); }
  Endpoint Clone() const { return *this; }
  // Some entry is the same server as ep (compared in normalised form).
  bool Contains(std::string_view ep) const;
  // The same servers in any order: equal lengths, and equal sorted
  // normalised entries (duplicates count).
  bool Equals(const Endpoint& other) const;
  // The same texts at every position.
  bool EqualsOrder(const Endpoint& other) const;
  // The entries of this list (as written here) that other Contains, sorted.
  Endpoint Intersection(const Endpoint& other) const;
  // This list and the given texts, each distinct text once, sorted.
  Endpoint Merge(std::initializer_list<std::string> endpoints) const;
  Endpoint Merge(const std::vector<std::string>& endpoints) const;
  // Every entry parses and has a host.
  Result<void> Validate() const;
  // The parsed URLs without their paths, in list order.
  Result<std::vector<url::URL>> URLs() const;
};

// The normalised form of one endpoint text: the URL without its path, or the
// text itself when it does not parse.
std::string NormalizeSingleEndpoint(std::string_view ep);

// Where the REST client cache takes the endpoints of a client from.
class EndpointsCreator {
 public:
  virtual ~EndpointsCreator() = default;
  virtual Endpoint GetEndpoints() const = 0;
  // The endpoints are inside the caller's data center (a worker seen from its master).
  virtual bool IsInternal() const = 0;
  // The client keeps exactly these endpoints and never replaces them.
  virtual bool UseFixedEndpoints() const = 0;
};

class InternalEndpoints : public EndpointsCreator {
 public:
  explicit InternalEndpoints(Endpoint endpoints) : endpoints_(std::move(endpoints)) {}
  Endpoint GetEndpoints() const override { return endpoints_; }
  bool IsInternal() const override { return true; }
  bool UseFixedEndpoints() const override { return false; }
  const Endpoint& endpoints() const { return endpoints_; }

 private:
  Endpoint endpoints_;
};

class ExternalEndpoints : public EndpointsCreator {
 public:
  explicit ExternalEndpoints(Endpoint endpoints, bool use_fixed_endpoints = false)
      : endpoints_(std::move(endpoints)), use_fixed_endpoints_(use_fixed_endpoints) {}
  Endpoint GetEndpoints() const override { return endpoints_; }
  bool IsInternal() const override { return false; }
  bool UseFixedEndpoints() const override { return use_fixed_endpoints_; }
  const Endpoint& endpoints() const { return endpoints_; }

 private:
  Endpoint endpoints_;
  bool use_fixed_endpoints_;
};

}  // namespace vivodareze::client
