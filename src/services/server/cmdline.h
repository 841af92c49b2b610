// The process's command line as the profiling pages show it: the values of
// flags that carry secrets ("monitoring.token", "auth.password",
// "keystore-password", and any other whose name holds "token", "secret" or
// "password") are replaced by "***", so that reading the page gives no
// credential away.
#pragma once

#include <string>
#include <string_view>

namespace vivodareze::services::server {

// Arguments separated by NUL bytes, as /proc/self/cmdline holds them; a
// flag's value is redacted in "--name=value", "-name=value" and in the
// argument after "--name".
std::string RedactSecretFlags(std::string_view cmdline);

}  // namespace vivodareze::services::server
