// Endpoint choice by Maglev consistent hashing: every request on one database
// reaches the same coordinator (where its cursors and transactions live),
// while databases spread over the coordinators. No health checks, no
// failover: a request goes where the table says.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quorvex/v2/connection/connection.h"

namespace vivodareze::quorvex::v2::connection {

// Method and path to the key a request is hashed by.
using RequestHashValueExtractor = std::function<Result<std::string>(const std::string& method, const std::string& path)>;

// The key of a request: the database name of a path "_db/<name>/..." (three
// parts or more), else "<method>_<path>".
Result<std::string> RequestDBNameValueExtractor(const std::string& method, const std::string& path);

// The endpoints are sorted; the table maps keys to them the same way in every
// process given the same list.
Result<std::shared_ptr<Endpoint>> NewMaglevHashEndpoints(std::vector<std::string> endpoints,
                                                         RequestHashValueExtractor extractor);

// The smallest prime not below n (2 for 0 and 1).
uint64_t FindNextPrime(uint64_t n);

}  // namespace vivodareze::quorvex::v2::connection
