// Credentials of a connection and the wrapper that renews them once when the
// server answers 401.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "quorvex/v2/connection/connection.h"

namespace vivodareze::quorvex::v2::connection {

// One fixed header on every request. The value goes out exactly as given: a
// secret holding "%" is not read as a format.
std::shared_ptr<Authentication> NewHeaderAuth(std::string key, std::string value);

// The value made from a format and its arguments.
template <class... Args>
  requires(sizeof...(Args) > 0)
std::shared_ptr<Authentication> NewHeaderAuth(std::string key, fmt::format_string<Args...> format, Args&&... args) {
  return NewHeaderAuth(std::move(key), fmt::format(format, std::forward<Args>(args)...));
}

// "Authorization: Basic base64(user:password)".
std::shared_ptr<Authentication> NewBasicAuth(const std::string& user, const std::string& password);

// Wraps a connection so that a call answered 401 gets fresh credentials from
// the getter, once, and is sent again. Renewals are serialised.
std::function<std::shared_ptr<Connection>(std::shared_ptr<Connection>)> WrapAuthentication(AuthenticationGetter getter);

}  // namespace vivodareze::quorvex::v2::connection
