/*
 * Compares, combines and checks lists of server URLs. Contains, Equals and Intersection work on
 * normalised entries, while EqualsOrder and Merge take the texts as written. No normalised form is
 * kept, so each such comparison parses its entries again.
 */
#include "client/endpoint.h"

#include <algorithm>
#include <set>

namespace vivodareze::client {

std::string NormalizeSingleEndpoint(std::string_view ep) {
  auto u = url::Parse(ep);
  if (!u) return std::string(ep);
  u->path.clear();
  return u->String();
}

namespace {

std::vector<std::string> SortedNormalized(const Endpoint& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const std::string& ep : list) out.push_back(NormalizeSingleEndpoint(ep));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

bool Endpoint::Contains(std::string_view ep) const {
  const std::string want = NormalizeSingleEndpoint(ep);
  return std::any_of(begin(), end(), [&](const std::string& e) { return NormalizeSingleEndpoint(e) == want; });
}

bool Endpoint::Equals(const Endpoint& other) const {
  if (size() != other.size()) return false;
  return SortedNormalized(*this) == SortedNormalized(other);
}

bool Endpoint::EqualsOrder(const Endpoint& other) const {
  return static_cast<const std::vector<std::string>&>(*this) == static_cast<const std::vector<std::string>&>(other);
}

Endpoint Endpoint::Intersection(const Endpoint& other) const {
  Endpoint out;
  for (const std::string& ep : *this) {
    // A duplicate in this list is kept each time, however often other holds it. Contains parses
    // other's entries anew for each ep, so the cost grows with the product of both lengths.
    if (other.Contains(ep)) out.push_back(ep);
  }
  std::sort(out.begin(), out.end());
  return out;
}

Endpoint Endpoint::Merge(const std::vector<std::string>& endpoints) const {
  std::set<std::string> all(begin(), end());
  all.insert(endpoints.begin(), endpoints.end());
  return Endpoint(std::vector<std::string>(all.begin(), all.end()));
}

Endpoint Endpoint::Merge(std::initializer_list<std::string> endpoints) const {
  // The explicit vector selects the other overload; passing the initializer_list itself would call
  // this one again without end.
  return Merge(std::vector<std::string>(endpoints));
}

Result<void> Endpoint::Validate() const {
  for (const std::string& ep : *this) {
    auto u = url::Parse(ep);
    if (!u) return Failure(Errorf("Endpoint '{}' is invalid: {}", ep, u.error().Text()));
    if (u->host.empty()) return Failure(Errorf("Endpoint '{}' is missing a host", ep));
  }
  return Ok();
}

Result<std::vector<url::URL>> Endpoint::URLs() const {
  std::vector<url::URL> out;
  out.reserve(size());
  for (const std::string& ep : *this) {
    auto u = url::Parse(ep);
    // Unlike NormalizeSingleEndpoint, a text that does not parse is not kept as written: it fails
    // the whole call.
    if (!u) return Failure(WithMessage(u.error(), "can not parse the URL " + ep));
    u->path.clear();
    out.push_back(std::move(*u));
  }
  return out;
}

}  // namespace vivodareze::client
