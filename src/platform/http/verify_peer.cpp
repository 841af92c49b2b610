/*
 * Overrides a single kind of OpenSSL refusal, for the certificate being checked at that moment in
 * the chain, and passes on every other verdict.
 */
#include "platform/http/verify_peer.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace vivodareze::http {

int AcceptAnyExtendedKeyUsage(int preverify_ok, X509_STORE_CTX* ctx) {
  if (preverify_ok == 1) return 1;
  if (X509_STORE_CTX_get_error(ctx) != X509_V_ERR_INVALID_PURPOSE) return 0;
  X509* cert = X509_STORE_CTX_get_current_cert(ctx);
  if (cert == nullptr || (X509_get_extended_key_usage(cert) & XKU_ANYEKU) == 0) return 0;
  // Without this reset the connection's verify result would still report the refusal, and
  // DescribeConnection would record no verified chain.
  X509_STORE_CTX_set_error(ctx, X509_V_OK);
  return 1;
}

}  // namespace vivodareze::http
