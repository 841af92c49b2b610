/*
 * Turns a caller's TLS choice into an HTTP transport and hands the same transport to each caller
 * with the same choice. GetHTTPClient forms a key from the internal flag and GetHash, looks it up
 * in one process-wide map and, on a miss, runs GetTLSConfig and DefaultVivodaRezeHTTPClient to
 * build the transport. The map's mutex is held throughout, so concurrent first callers end up with
 * one transport.
 */
#include "client/client_http.h"

#include <mutex>
#include <unordered_map>

#include "certificates/keyfile.h"
#include "certificates/pem.h"
#include "client/client_meter.h"

namespace vivodareze::client {

// An encoding rather than a digest: the result contains the client key and must be kept as secret
// as the key. The client token is left out, so credentials that differ only in their token share a
// transport.
std::string GetHash(const TLSConfig* tls_config) {
  if (!tls_config) return "notls";
  std::string hash = certificates::Base64Encode(tls_config->InsecureSkipVerify ? "true" : "false");
  if (tls_config->TLSAuth) {
    const auto& a = *tls_config->TLSAuth;
    for (const std::string* part : {&a.Client.ClientKey, &a.CACertificate, &a.Client.ClientCertificate}) {
      // Added for empty parts too, so each value keeps its place in the key.
      hash += '_';
      hash += certificates::Base64Encode(*part);
    }
  }
  return hash;
}

Result<std::optional<certificates::TLSSettings>> GetTLSConfig(const TLSConfig* tls_config) {
  if (!tls_config) return std::optional<certificates::TLSSettings>();
  if (tls_config->TLSAuth) {
    auto settings =
        certificates::CreateTLSConfigFromAuthentication(AuthProxy(*tls_config->TLSAuth), tls_config->InsecureSkipVerify);
    if (!settings) return Failure(settings.error());
    return std::optional<certificates::TLSSettings>(std::move(*settings));
  }
  certificates::TLSSettings settings;
  settings.InsecureSkipVerify = tls_config->InsecureSkipVerify;
  return std::optional<certificates::TLSSettings>(std::move(settings));
}

namespace {

// The transport's TLS settings (PEM texts) from the certificate library's.
Result<httpclient::TLSSettings> ToTransportTLS(const certificates::TLSSettings& tls) {
  httpclient::TLSSettings out;
  out.insecure_skip_verify = tls.InsecureSkipVerify;
  if (tls.RootCAs) out.ca_pem = tls.RootCAs->PEM();
  // Only the first certificate is passed on to the transport.
  if (!tls.Certificates.empty()) {
    auto pem = certificates::EncodeToString(tls.Certificates.front());
    if (!pem) return Failure(pem.error());
    out.client_cert_pem = std::move(pem->Certificate);
    out.client_key_pem = std::move(pem->Key);
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<HTTPClient>> DefaultVivodaRezeHTTPClient(const certificates::TLSSettings* tls, bool internal) {
  httpclient::TransportOptions options;
  if (tls) {
    auto converted = ToTransportTLS(*tls);
    if (!converted) return Failure(converted.error());
    options.tls = std::move(*converted);
  } else {
    // A TLSConfig left at its defaults verifies the server; no TLSConfig at all does not.
    options.tls = httpclient::TLSSettings{.insecure_skip_verify = true};
  }
  options.connect_timeout = seconds(30);
  options.tcp_keepalive = seconds(30);
  options.max_idle_connections = 100;
  options.idle_timeout = seconds(90);
  options.expect_continue_timeout = seconds(1);
  options.http2 = true;
  options.meter = NewClientConnectionMeter(internal);
  return httpclient::Transport::New(std::move(options));
}

namespace {

struct HTTPClientCache {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<HTTPClient>> clients;
};

HTTPClientCache& HTTPCache() {
  // The TLS library is set up before the cache exists, so that its clean-up
  // at exit runs after the cache has closed its transports.
  httpclient::InitLibrary();
  // Lives until the process ends; its transports join their loop threads then.
  static HTTPClientCache cache;
  return cache;
}

}  // namespace

Result<std::shared_ptr<HTTPClient>> GetHTTPClient(const TLSConfig* tls_config, bool internal) {
  // The flag is in the key because a transport has one meter, internal or external. An internal
  // client without a TLS choice gets the key "1_notls".
  std::string key = std::string(internal ? "1" : "0") + "_" + GetHash(tls_config);
  HTTPClientCache& cache = HTTPCache();
  std::lock_guard lock(cache.mutex);
  if (auto it = cache.clients.find(key); it != cache.clients.end()) return it->second;
  // A failure here or below leaves the map as it was, so the next call with this key tries again.
  auto settings = GetTLSConfig(tls_config);
  if (!settings) return Failure(WithMessage(settings.error(), "could not create tls.Config from TLSConfig"));
  auto client = DefaultVivodaRezeHTTPClient(*settings ? &**settings : nullptr, internal);
  if (!client) return Failure(WithMessage(client.error(), "could not create tls.Config from TLSConfig"));
  cache.clients.emplace(key, *client);
  return *client;
}

}  // namespace vivodareze::client
