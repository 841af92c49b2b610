// OpenSSL helpers shared by the server's .cpp files; not for other packages.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "platform/http/message.h"
#include "platform/runtime/error.h"

namespace vivodareze::http {

struct TLSConfig;

// Loads the server certificate, key and client CAs into a context.
Result<void> ConfigureServerContext(SSL_CTX* ctx, const TLSConfig& config);
// What the client of a finished handshake presented and what was verified.
std::shared_ptr<TLSState> DescribeConnection(SSL* ssl);

}  // namespace vivodareze::http
