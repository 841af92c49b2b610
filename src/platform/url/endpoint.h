// Server endpoints as a cluster and a configuration name them: a URL whose
// scheme may name the transport ("tcp://", "ssl://") instead of the protocol.
#pragma once

#include <string>
#include <string_view>

#include "platform/runtime/error.h"
#include "platform/url/url.h"

namespace vivodareze::url {

// "empty value".
extern const Error ErrEmptyValue;

// Rewrites every "tcp://" to "http://" and every "ssl://" to "https://", left
// to right without overlap: the cluster names its endpoints by transport.
std::string FixupEndpointURLScheme(std::string_view endpoint);

// Removes the path, query and fragment of a URL.
void NormalizeEndpoint(URL& u);

// Parses one endpoint (optionally fixing up its scheme) into a URL without
// path, query and fragment; it must have a host name.
Result<URL> ParseEndpoint(std::string_view endpoint, bool fixup_endpoint);

}  // namespace vivodareze::url
