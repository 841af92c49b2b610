// Endpoint texts.
#pragma once

#include <string>
#include <string_view>

namespace vivodareze::quorvex::util {

// Rewrites every "tcp://" to "http://" and every "ssl://" to "https://", left
// to right without overlap: the cluster names its endpoints by transport.
std::string FixupEndpointURLScheme(std::string_view endpoint);

}  // namespace vivodareze::quorvex::util
