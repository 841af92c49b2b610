#include "certificates/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>

#include "certificates/keys.h"
#include "certificates/openssl_error.h"
#include "certificates/pem.h"
#include "platform/http/verify_peer.h"

namespace vivodareze::certificates {
namespace {

std::string JoinTypes(const std::vector<std::string>& types) {
  std::string out = "[";
  for (size_t i = 0; i < types.size(); ++i) {
    if (i > 0) out += " ";
    out += types[i];
  }
  return out + "]";
}

}  // namespace

std::string CertPool::PEM() const {
  std::string out;
  for (const auto& c : certs_) out += EncodePEM(PEMBlock{"CERTIFICATE", {}, c.Raw()});
  return out;
}

x509_store_st* CertPool::NewStore() const {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  for (const auto& c : certs_) {
    // A certificate that is already in the store is no failure.
    X509_STORE_add_cert(store, c.native());
  }
  ERR_clear_error();
  return store;
}

Result<std::optional<CertPool>> LoadCertPool(std::string_view certificate) {
  if (certificate.empty()) return std::optional<CertPool>();
  CertPool pool;
  std::string_view rest = certificate;
  while (auto block = DecodePEM(rest)) {
    if (block->Type != "CERTIFICATE" || !block->Headers.empty()) continue;
    // A certificate that does not parse is left out, as long as one other is good.
    if (auto cert = X509Certificate::ParseDER(block->Bytes)) pool.Add(std::move(*cert));
  }
  if (pool.Size() == 0) return Failure(New("Invalid certificate"));
  return std::optional<CertPool>(std::move(pool));
}

Result<Keyfile> X509KeyPair(std::string_view cert_pem, std::string_view key_pem) {
  Keyfile pair;
  std::vector<std::string> skipped;
  std::string_view rest = cert_pem;
  while (auto block = DecodePEM(rest)) {
    if (block->Type == "CERTIFICATE") {
      pair.Certificate.push_back(std::move(block->Bytes));
    } else {
      skipped.push_back(block->Type);
    }
  }
  if (pair.Certificate.empty()) {
    if (skipped.empty()) return Failure(New("tls: failed to find any PEM data in certificate input"));
    return Failure(Errorf(
        "tls: failed to find certificate PEM data in certificate input, after skipping PEM blocks of the "
        "following types: {}",
        JoinTypes(skipped)));
  }

  skipped.clear();
  std::optional<PEMBlock> key_block;
  rest = key_pem;
  while (auto block = DecodePEM(rest)) {
    if (IsPrivateKeyBlockType(block->Type)) {
      key_block = std::move(block);
      break;
    }
    skipped.push_back(block->Type);
  }
  if (!key_block) {
    if (skipped.empty()) return Failure(New("tls: failed to find any PEM data in key input"));
    if (skipped.size() == 1 && skipped.front() == "CERTIFICATE") {
      return Failure(New("tls: found a certificate rather than a key in the PEM for the private key"));
    }
    return Failure(Errorf(
        "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after skipping PEM "
        "blocks of the following types: {}",
        JoinTypes(skipped)));
  }

  auto leaf = X509Certificate::ParseDER(pair.Certificate.front());
  if (!leaf) return Failure(WithStack(leaf.error()));
  auto key = parsePrivateKey(key_block->Bytes);
  if (!key) return Failure(WithStack(key.error()));
  EVP_PKEY* leaf_key = X509_get0_pubkey(leaf->native());
  if (leaf_key == nullptr || EVP_PKEY_get_base_id(leaf_key) != EVP_PKEY_get_base_id(key->native())) {
    ERR_clear_error();
    return Failure(New("tls: private key type does not match public key type"));
  }
  if (EVP_PKEY_eq(leaf_key, key->native()) != 1) {
    ERR_clear_error();
    return Failure(New("tls: private key does not match public key"));
  }
  pair.PrivateKey = std::move(*key);
  return pair;
}

Result<TLSSettings> CreateTLSConfigFromAuthentication(const TLSAuthentication& a, bool insecureSkipVerify) {
  TLSSettings settings;
  settings.InsecureSkipVerify = insecureSkipVerify;
  auto pool = LoadCertPool(a.CACertificate());
  if (!pool) return Failure(WithStack(pool.error()));
  settings.RootCAs = std::move(*pool);
  std::string cert = a.ClientCertificate();
  std::string key = a.ClientKey();
  if (!cert.empty() && !key.empty()) {
    auto pair = X509KeyPair(cert, key);
    if (!pair) return Failure(WithStack(pair.error()));
    settings.Certificates.push_back(std::move(*pair));
  }
  return settings;
}

std::optional<Time> GetCertificateExpirationDate(const TLSSettings* config) {
  if (config == nullptr || config->Certificates.empty()) return std::nullopt;
  std::optional<Time> earliest;
  for (const auto& der : config->Certificates.front().Certificate) {
    auto cert = X509Certificate::ParseDER(der);
    if (!cert) continue;
    Time t = cert->NotAfter();
    if (!earliest || t < *earliest) earliest = t;
  }
  return earliest;
}

Result<void> UseCertificate(const Keyfile& keyfile, ssl_ctx_st* ctx) {
  if (ctx == nullptr) return Failure(New("no TLS context"));
  if (keyfile.Certificate.empty() || !keyfile.PrivateKey) {
    return Failure(New("tls: certificate chain or key missing"));
  }
  SSL_CTX_clear_chain_certs(ctx);
  for (size_t i = 0; i < keyfile.Certificate.size(); ++i) {
    auto cert = X509Certificate::ParseDER(keyfile.Certificate[i]);
    if (!cert) return Failure(WithStack(cert.error()));
    int ok = i == 0 ? SSL_CTX_use_certificate(ctx, cert->native())
                    : static_cast<int>(SSL_CTX_add1_chain_cert(ctx, cert->native()));
    if (ok != 1) return Failure(Errorf("tls: cannot use certificate: {}", TakeOpenSSLError()));
  }
  if (SSL_CTX_use_PrivateKey(ctx, keyfile.PrivateKey.native()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return Failure(Errorf("tls: cannot use private key: {}", TakeOpenSSLError()));
  }
  return Ok();
}

Result<void> ApplyToSSLContext(const TLSSettings& settings, ssl_ctx_st* ctx) {
  if (ctx == nullptr) return Failure(New("no TLS context"));
  if (!settings.Certificates.empty()) VZ_TRY(UseCertificate(settings.Certificates.front(), ctx));
  if (settings.RootCAs) {
    X509_STORE* store = settings.RootCAs->NewStore();
    if (store == nullptr) return Failure(Errorf("tls: cannot make trust store: {}", TakeOpenSSLError()));
    SSL_CTX_set_cert_store(ctx, store);
  } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return Failure(Errorf("tls: cannot load the system's roots: {}", TakeOpenSSLError()));
  }
  SSL_CTX_set_verify(ctx, settings.InsecureSkipVerify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER,
                     settings.InsecureSkipVerify ? nullptr : http::AcceptAnyExtendedKeyUsage);
  return Ok();
}

Result<void> VerifyClientCertificates(const CertPool& client_cas, ssl_ctx_st* ctx) {
  if (ctx == nullptr) return Failure(New("no TLS context"));
  X509_STORE* store = client_cas.NewStore();
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  if (store == nullptr || names == nullptr) {
    X509_STORE_free(store);
    sk_X509_NAME_free(names);
    return Failure(Errorf("tls: cannot make client CA store: {}", TakeOpenSSLError()));
  }
  for (const auto& ca : client_cas.Certificates()) {
    X509_NAME* name = X509_NAME_dup(X509_get_subject_name(ca.native()));
    if (name != nullptr && sk_X509_NAME_push(names, name) == 0) X509_NAME_free(name);
  }
  SSL_CTX_set_cert_store(ctx, store);
  SSL_CTX_set_client_CA_list(ctx, names);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, http::AcceptAnyExtendedKeyUsage);
  return Ok();
}

}  // namespace vivodareze::certificates
