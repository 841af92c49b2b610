/*
 * Builds printable text from the TLS records; the outer text reuses the inner one, so both pass
 * secrets through json::Mask.
 */
#include "tasks/tls_authentication.h"

namespace vivodareze::tasks {

std::string TLSClientAuthentication::String() const {
  return ClientCertificate + "/" + json::Mask(ClientKey) + "/" + json::Mask(ClientToken);
}

std::string TLSAuthentication::String() const { return Client.String() + "/" + CACertificate; }

}  // namespace vivodareze::tasks
