// The one certificate-verify callback of the program's TLS contexts, server
// and client side alike.
#pragma once

struct x509_store_ctx_st;

namespace vivodareze::http {

// Follows OpenSSL's verdict, except where OpenSSL refuses a certificate only
// for its purpose although its extended key usages include
// anyExtendedKeyUsage: such a certificate is fit for every use. The program's
// CAs carry "any" next to server authentication, and OpenSSL's purpose check
// alone would refuse them as issuers of client certificates ("unsupported
// certificate"). Every other failure stands.
int AcceptAnyExtendedKeyUsage(int preverify_ok, x509_store_ctx_st* ctx);

}  // namespace vivodareze::http
