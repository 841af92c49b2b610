/*
 * Binds the connection flags to the option fields and later builds the masters' client from them.
 * The flags write into the fields, so the options must stay alive through parsing, and the client
 * can be created only afterwards. Creation goes from the endpoints to the key file, the CA
 * certificate and the credentials, and each step relies on a fatal log record not returning.
 */
#include "cmd/vivodareze/master_connection.h"

#include "certificates/keyfile.h"
#include "certificates/tls.h"
#include "client/client_http.h"
#include "pkg/cmd/cli/util.h"

namespace vivodareze::cmd::vivodareze {

void masterConnectionOptions::ConfigureFlags(cmd::cli::FlagSet& flags) {
  flags.StringList("master.endpoint", &endpoints, {}, "Endpoint of the local Sync Masters");
  flags.String("master.cacert", &cacert, "",
               "File containing TLS CA certificate, used to verify the TLS connection from the remote Sync Master");
  flags.String("auth.user", &user, "", "Name of user in local cluster with admin permission in the _system database");
  flags
      .String("auth.password", &password, "",
              "Password of user in local cluster with admin permission in the _system database")
      .HideDefault();
  flags.String("auth.keyfile", &keyfile, "", "Client certificate keyfile used for authentication");
}

std::shared_ptr<client::API> masterConnectionOptions::mustCreateMasterClient(const log::Logger& logger) const {
  if (endpoints.empty()) logger.Fatal().Msg("Missing --master.endpoint");
  client::Endpoint endpoint(endpoints);
  if (auto r = endpoint.Validate(); !r) logger.Fatal().Err(r.error()).Msg("Invalid --master.endpoint");

  client::TLSConfig tls;
  // Needed even when neither file is given, because the branches below write through it.
  tls.TLSAuth.emplace();
  if (!keyfile.empty()) {
    auto loaded = certificates::LoadKeyFile(keyfile);
    // A failed load is carried over as the error of pem, so the one check below covers both
    // loading and encoding.
    Result<certificates::CertificateAndKey> pem =
        loaded ? certificates::EncodeToString(*loaded)
               : Result<certificates::CertificateAndKey>(Failure(loaded.error()));
    if (!pem) logger.Fatal().Err(pem.error()).Msg("Could not load --auth.keyfile");
    tls.TLSAuth->Client.ClientCertificate = pem->Certificate;
    tls.TLSAuth->Client.ClientKey = pem->Key;
  }
  if (!cacert.empty()) {
    std::string ca = cmd::cli::MustReadFile(logger, cacert, "master.cacert");
    // The pool only shows that the text parses; the configuration takes the PEM text itself.
    if (auto pool = certificates::LoadCertPool(ca); !pool)
      logger.Fatal().Err(pool.error()).Msg("Invalid --master.cacert");
    tls.TLSAuth->CACertificate = std::move(ca);
  }

  client::AuthenticationConfig auth;
  auth.UserName = user;
  auth.Password = password;
  auto c = client::NewVivodaRezeClient(endpoints, /*useFixedEndpoints=*/false, /*internal=*/true, auth, &tls);
  if (!c) logger.Fatal().Err(c.error()).Msg("Failed to create VivodaReze client");
  return *c;
}

}  // namespace vivodareze::cmd::vivodareze
