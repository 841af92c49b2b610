// Java keystores from PEM material: the CA certificates become trusted
// certificate entries, the key with its certificate chain a private key entry.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "certificates/jks.h"
#include "certificates/pem.h"
#include "certificates/x509.h"
#include "platform/runtime/error.h"

namespace vivodareze::certificates {

// The bytes of a JKS keystore holding every certificate of `caCert` as a
// trusted entry (aliased by its common name, lower case, without spaces) and
// `key` with the chain `cert` under `alias`. `keystorePassword` protects the
// file and the key; it is a secret and never appears in an error.
Result<std::string> CreateKeystore(std::string_view cert, std::string_view key, std::string_view caCert,
                                   std::string_view alias, std::string_view keystorePassword);

// The steps of CreateKeystore, exposed for their own tests.

// Every PEM block of the text; "failed to decode PEM blocks" when there is none.
Result<std::vector<PEMBlock>> decodePEMString(std::string_view pemContent);
// The "CERTIFICATE" blocks of the text as keystore certificates; empty text, empty list.
Result<std::vector<jks::Certificate>> decodeCertificates(std::string_view pemContent);
// The CA certificates of the text keyed by alias.
Result<std::map<std::string, jks::Certificate>> decodeCACertificates(std::string_view pemContent);
// The one private key of the text.
Result<PrivateKey> decodePrivateKey(std::string_view pemContent);
// The PKCS #8 DER of an RSA or ECDSA key.
Result<std::string> convertPrivateKeyToPKCS8(const PrivateKey& priv);
// The named-curve identifier of "P-224", "P-256", "P-384" or "P-521"; empty
// for another curve.
std::string oidFromNamedCurve(std::string_view curve);

}  // namespace vivodareze::certificates
