// OpenSSL helpers of the server: key-pair checks and what a client presented.
#include "platform/http/tls_internal.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "platform/http/server.h"
#include "platform/http/verify_peer.h"

namespace vivodareze::http {
namespace {

// These deleters let unique_ptr release OpenSSL objects with the matching OpenSSL call, also on
// the early returns below.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Takes the oldest error of this thread's queue and drops the rest, so that a later failure does
// not report a leftover of this one.
std::string OpenSSLErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// The BIO reads the caller's bytes in place without copying them, so the text must outlive it.
std::unique_ptr<BIO, BioFree> MemoryBio(std::string_view text) {
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

}  // namespace

// Looks at the first certificate in the text only; a chain after it is not examined. The error
// queue is cleared on each failure path, since the returned messages are fixed and do not draw on
// it.
Result<void> CheckKeyPair(std::string_view certificate_pem, std::string_view private_key_pem) {
  ERR_clear_error();
  auto cert_bio = MemoryBio(certificate_pem);
  std::unique_ptr<X509, X509Free> leaf(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  if (!leaf) {
    ERR_clear_error();
    return Failure(New("tls: failed to find any PEM data in certificate input"));
  }
  auto key_bio = MemoryBio(private_key_pem);
  std::unique_ptr<EVP_PKEY, PKeyFree> key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!key) {
    ERR_clear_error();
    return Failure(New("tls: failed to find any PEM data in key input"));
  }
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return Failure(New("tls: private key does not match public key"));
  }
  return Ok();
}

std::string CertificateDER(X509* cert) {
  // The first call, with no buffer, only measures. The second writes and moves the pointer it is
  // given past the output, which is why it gets p, a separate variable.
  int len = i2d_X509(cert, nullptr);
  if (len <= 0) return {};
  std::string der(static_cast<size_t>(len), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert, &p);
  return der;
}

// Copies the DNS names and e-mail addresses out of the subject alternative names. A certificate
// without that extension yields its DER alone.
PeerCertificate DescribeCertificate(X509* cert) {
  PeerCertificate out;
  out.der = CertificateDER(cert);
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    // The name is a union, and d.ia5 may be read for these two kinds; an IP address, for instance,
    // is stored in another member.
    if (name->type != GEN_DNS && name->type != GEN_EMAIL) continue;
    const ASN1_IA5STRING* s = name->d.ia5;
    // The length is passed explicitly because an ASN.1 string may hold a NUL byte, which would
    // otherwise cut the text short.
    std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
    (name->type == GEN_DNS ? out.dns_names : out.email_addresses).push_back(std::move(text));
  }
  GENERAL_NAMES_free(names);
  return out;
}

// Returns a state in every case, with empty lists if the client sent no certificate. The client's
// own certificate comes first in peer_certificates, then the others it sent. The OpenSSL objects
// read here are borrowed from the connection and must not be freed.
std::shared_ptr<TLSState> DescribeConnection(SSL* ssl) {
  auto state = std::make_shared<TLSState>();
  X509* leaf = SSL_get0_peer_certificate(ssl);
  if (leaf == nullptr) return state;
  state->peer_certificates.push_back(DescribeCertificate(leaf));
  // On a server the presented chain leaves out the client's own certificate.
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      X509* c = sk_X509_value(chain, i);
      // Keeps the leaf from being listed twice if the chain does contain it.
      if (X509_cmp(c, leaf) == 0) continue;
      state->peer_certificates.push_back(DescribeCertificate(c));
    }
  }
  // The result starts out as X509_V_OK before any check is made, so it counts only where the mode
  // asked for verification.
  if (SSL_get_verify_result(ssl) == X509_V_OK && (SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER) != 0) {
    if (STACK_OF(X509)* verified = SSL_get0_verified_chain(ssl)) {
      std::vector<std::string> ders;
      for (int i = 0; i < sk_X509_num(verified); ++i) ders.push_back(CertificateDER(sk_X509_value(verified, i)));
      if (!ders.empty()) state->verified_chains.push_back(std::move(ders));
    }
  }
  return state;
}

// Checks that the key pair is present and matches before touching the context. A failure after
// that point leaves ctx partly configured.
Result<void> ConfigureServerContext(SSL_CTX* ctx, const TLSConfig& config) {
  ERR_clear_error();
  if (config.certificate_pem.empty() || config.private_key_pem.empty()) {
    return Failure(New("tls: no server certificate configured"));
  }
  VZ_TRY(CheckKeyPair(config.certificate_pem, config.private_key_pem));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);

  // The leaf is read first and the BIO keeps its position, so the loop below goes on with the
  // certificates behind it. For a PEM with a server certificate and its CA, the loop adds the CA
  // and ends at the next read.
  auto cert_bio = MemoryBio(config.certificate_pem);
  std::unique_ptr<X509, X509Free> leaf(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  if (!leaf || SSL_CTX_use_certificate(ctx, leaf.get()) != 1) {
    return Failure(Errorf("tls: cannot use certificate: {}", OpenSSLErrorText()));
  }
  // Drops a chain set earlier, so that configuring the same context again does not pile up
  // certificates. It acts on the current certificate, hence its place after
  // SSL_CTX_use_certificate.
  SSL_CTX_clear_chain_certs(ctx);
  for (;;) {
    X509* extra = PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr);
    if (extra == nullptr) break;
    // On success the context takes over the reference, so extra is freed here only on failure.
    // SSL_CTX_use_certificate above takes its own reference instead, which is why leaf stays in a
    // unique_ptr.
    if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) {
      X509_free(extra);
      return Failure(Errorf("tls: cannot use certificate chain: {}", OpenSSLErrorText()));
    }
  }
  ERR_clear_error();  // the end of the PEM input leaves an error behind
  auto key_bio = MemoryBio(config.private_key_pem);
  std::unique_ptr<EVP_PKEY, PKeyFree> key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!key || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return Failure(Errorf("tls: cannot use private key: {}", OpenSSLErrorText()));
  }

  if (!config.client_ca_pem.empty()) {
    auto ca_bio = MemoryBio(config.client_ca_pem);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    int count = 0;
    for (;;) {
      std::unique_ptr<X509, X509Free> ca(PEM_read_bio_X509(ca_bio.get(), nullptr, nullptr, nullptr));
      if (!ca) break;
      // The store takes its own reference, so ca may be freed at the end of each pass. The next
      // call adds the CA's name to the list sent to clients, which helps them choose a
      // certificate.
      X509_STORE_add_cert(store, ca.get());
      SSL_CTX_add_client_CA(ctx, ca.get());
      ++count;
    }
    ERR_clear_error();
    // A text without a single readable certificate is refused, as there would be no CA to verify
    // clients against.
    if (count == 0) return Failure(New("Invalid certificate"));
    // Verify a certificate when the client sends one; admit clients without.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, AcceptAnyExtendedKeyUsage);
    // OpenSSL wants a session context where client certificates are verified. The "- 1" drops the
    // terminating NUL, leaving the 10 letters.
    static const unsigned char kSessionContext[] = "vivodareze";
    SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
    // A resumed session skips the verification and leaves no verified chain,
    // so a client that resumed would lose its login by certificate: grant no
    // session to resume (no cache, no tickets), every connection is verified.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // This option ends stateless tickets, but under TLS 1.3 the server would still send stateful
    // ones; setting their number to 0 stops those too.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(ctx, 0);
  } else {
    // Without client CAs no certificate is requested, so DescribeConnection finds no peer
    // certificate on such connections.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  return Ok();
}

}  // namespace vivodareze::http
