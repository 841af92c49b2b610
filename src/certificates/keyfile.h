// Keyfiles: a certificate chain and its private key in one PEM file.
//
// On disk a keyfile is the certificate PEM text (leaf first, then its CA
// chain), one line feed, and the key PEM text, without a line feed at the end.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "certificates/create.h"
#include "certificates/x509.h"
#include "platform/runtime/error.h"

namespace vivodareze::certificates {

// A certificate chain with its key, as a TLS endpoint presents it.
struct Keyfile {
  // The chain as DER certificates, leaf first.
  std::vector<std::string> Certificate;
  // The key; empty when the text held none.
  certificates::PrivateKey PrivateKey;
};

// Reads a keyfile text: every "CERTIFICATE" block joins the chain, the first
// private-key block is the key, every other block is skipped. A text without
// certificates or key still gives a keyfile; only an unreadable key fails.
Result<Keyfile> NewKeyfile(std::string_view content);

// NewKeyfile of a file's content.
Result<Keyfile> LoadKeyFile(const std::string& keyFile);

// Writes a keyfile with mode 0600 (also when the file exists with a looser
// mode), creating missing directories with mode 0755.
Result<void> SaveKeyFile(std::string_view cert, std::string_view key, const std::string& filename);

// The PEM text of every CA certificate of a keyfile, re-encoded; empty when
// the file's certificates include no CA. Fails with "No certificates found in
// <path>" when the file holds no certificate at all.
Result<std::string> ExtractCACertificateFromKeyFile(const std::string& keyFile);

// The PEM texts of a keyfile: its chain as "CERTIFICATE" blocks and its key as
// the block of pemBlockForKey (empty when it has no key).
Result<CertificateAndKey> EncodeToString(const Keyfile& c);

}  // namespace vivodareze::certificates
