// The `create` commands: JWT secrets, the TLS CA with keyfiles, certificates
// and keystores signed by it, and the CA and keyfiles for client
// authentication. They work offline on local files.
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "certificates/create.h"
#include "certificates/files.h"
#include "certificates/keyfile.h"
#include "certificates/keystore.h"
#include "cmd/vivodareze/operator.h"

namespace vivodareze::cmd::vivodareze {

namespace {

// A shorter secret is refused: it would be guessed (HS256 wants a key of at
// least 128 bits).
constexpr int kMinSecretLength = 16;

// The length counts random bytes, not characters of the file: each byte is written as two hex
// digits, so the default of 32 gives a file of 64 characters.
struct createJWTSecretOptions {
  std::string secret;
  int length = 32;

  // The flag set is given the addresses of the fields, so the record must stay alive and in place
  // until the flags are parsed and the command has run.
  void ConfigureFlags(cmd::cli::FlagSet& flags) {
    flags.String("secret", &secret, "secret.jwt", "Filename of the generated JWT secret");
    flags.Int("length", &length, 32, "Number of bytes in the secret");
  }
};

// Used for both the TLS CA and the client authentication CA; the two differ only in the arguments
// given to ConfigureFlags.
struct createCAOptions {
  std::string cert;
  std::string key;
  Duration validfor{};
  std::string curve;

  // The base names both files: "tls-ca" gives the defaults tls-ca.crt and tls-ca.key. The signing
  // commands build their --cacert and --cakey defaults from the same base, so a change here must
  // be made there too, or a CA made with the defaults is no longer found.
  void ConfigureFlags(cmd::cli::FlagSet& flags, const std::string& base, Duration valid, const std::string& default_curve) {
    flags.String("cert", &cert, base + ".crt", "Filename of the generated CA certificate");
    flags.String("key", &key, base + ".key", "Filename of the generated CA private key");
    flags.Duration("validfor", &validfor, valid, "Lifetime of the certificate until expiration");
    flags.String("curve", &curve, default_curve, "ECDSA curve used for private key");
  }
};

// What every command that signs with a CA has in common. The derived records add the fields for
// their output, and the flags for those are registered outside this struct.
struct createCertificateBaseOptions {
  std::string cacert;
  std::string cakey;
  std::vector<std::string> host;
  std::vector<std::string> email;
  Duration validfor{};
  std::string curve;

  void ConfigureFlags(cmd::cli::FlagSet& flags, const std::string& ca_base, Duration valid,
                      const std::string& default_curve) {
    flags.String("cacert", &cacert, ca_base + ".crt", "File containing TLS CA certificate");
    flags.String("cakey", &cakey, ca_base + ".key", "File containing TLS CA private key");
    flags.StringList("host", &host, {}, "Host name to include in the certificate");
    flags.StringList("email", &email, {}, "Email address to include in the certificate");
    flags.Duration("validfor", &validfor, valid, "Lifetime of the certificate until expiration");
    flags.String("curve", &curve, default_curve, "ECDSA curve used for private key");
  }
};

// ConfigureKeyFile registers the flag for the extra field along with those of the base.
struct createKeyFileOptions : createCertificateBaseOptions {
  std::string keyfile;
};

// These two fields are the output files, while cacert and cakey of the base are inputs.
// ConfigureFlags of the base does not register them; AddCertificateCommands does so itself.
struct createCertificateOptions : createCertificateBaseOptions {
  std::string cert;
  std::string key;
};

// The password and the alias have no usable default: CreateKeystore refuses to run when either is
// empty.
struct createKeystoreOptions : createCertificateBaseOptions {
  std::string keystore;
  std::string password;
  std::string alias;
};

// What a signing command made: the chain (new certificate, then the CA's),
// its key, and the CA certificate file as read.
struct Signed {
  std::string cert;
  std::string key;
  std::string ca_cert;
};

// Gives the commands helpers that either succeed or end the process through logFatal, so the
// functions below carry no error paths of their own. One is made for each run and holds just a
// reference to the operator.
class Creator {
 public:
  explicit Creator(const Operator& op) : op_(op) {}

  // An empty Error means the message says it all, and no error field is added to the record. Being
  // noreturn, it lets callers use a result right after the check without an else branch.
  [[noreturn]] void logFatal(const Error& err, const std::string& message) const {
    auto event = op_.log().Fatal();
    if (err) event.Err(err);
    event.Msg(message);
    op_.Exit(1);  // not reached: a fatal record ends the process
  }

  // The flag name serves the message for an empty filename only; a file that can't be read is
  // reported by its own name.
  std::string mustReadFile(const std::string& name, const std::string& flag) const {
    if (name.empty()) logFatal(Error(), fmt::format("Missing filename for option --{}", flag));
    auto content = certificates::ReadFile(name);
    if (!content) logFatal(content.error(), fmt::format("Failed to read {}", name));
    return *content;
  }

  // Secrets (mode 0600) are narrowed to that mode also when the file existed
  // with a looser one, before the secret goes in.
  void mustWriteFile(std::string_view content, const std::string& name, mode_t mode, const std::string& flag) const {
    if (name.empty()) logFatal(Error(), fmt::format("Missing filename for option --{}", flag));
    // Comes after the check for an empty name and before the write, since opening with O_CREAT
    // makes the file but not the directories above it.
    MakeParents(name);
    // The mode picks the writer: exactly 0600 marks a secret, and any other mode goes through
    // WritePlain, which leaves the mode of an existing file as it is.
    Result<void> written = mode == 0600 ? certificates::WriteSecretFile(name, content) : WritePlain(name, content, mode);
    if (!written) logFatal(written.error(), fmt::format("Failed to write {}", name));
  }

  void mustWriteKeyFile(std::string_view cert, std::string_view key, const std::string& name,
                        const std::string& flag) const {
    if (name.empty()) logFatal(Error(), fmt::format("Missing filename for option --{}", flag));
    if (auto r = certificates::SaveKeyFile(cert, key, name); !r) logFatal(r.error(), fmt::format("Failed to write {}", name));
  }

  // Reads the CA and signs a new certificate with it.
  Signed CreateCertificate(const createCertificateBaseOptions& o, bool client_auth) const {
    // Both files are read before either is parsed, so a missing one is reported by filename rather
    // than as a CA that failed to load.
    std::string ca_cert = mustReadFile(o.cacert, "cacert");
    std::string ca_key = mustReadFile(o.cakey, "cakey");
    auto ca = certificates::LoadCAFromPEM(ca_cert, ca_key);
    if (!ca) logFatal(ca.error(), "Failed to load CA");
    certificates::CreateCertificateOptions opts;
    opts.Hosts = o.host;
    opts.EmailAddresses = o.email;
    opts.ValidFor = o.validfor;
    opts.IsClientAuth = client_auth;
    opts.ECDSACurve = o.curve;
    // Passing the CA is what makes it the signer; CreateCA calls the same function without one.
    auto made = certificates::CreateCertificate(opts, &*ca);
    if (!made) logFatal(made.error(), "Failed to create certificate");
    // The CA text is handed back as read because CreateKeystore needs it apart from the chain.
    return {made->Certificate, made->Key, ca_cert};
  }

  void Println(std::string_view line) const { op_.Println(line); }

 private:
  // Creates the directories one level at a time: "a/b/c.key" makes "a", then "a/b". A bare
  // filename has an empty parent path, so the loop does nothing. Directories that exist make mkdir
  // fail, which is harmless here.
  static void MakeParents(const std::string& name) {
    std::filesystem::path partial;
    for (const auto& part : std::filesystem::path(name).parent_path()) {
      partial /= part;
      ::mkdir(partial.c_str(), 0755);  // a failure shows in the write
    }
  }

  // The mode counts only when open creates the file, and the umask is applied to it. An existing
  // file is emptied and keeps its permissions, which is why secrets don't take this way.
  static Result<void> WritePlain(const std::string& name, std::string_view content, mode_t mode) {
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return Failure(Errorf("open {}: {}", name, std::strerror(errno)));
    // One write may take only part of the data. If 1000 of 1500 bytes go out, remove_prefix leaves
    // the last 500 for the next round.
    while (!content.empty()) {
      ssize_t n = ::write(fd, content.data(), content.size());
      // A signal interrupted the call before anything was written, so the same bytes are tried
      // again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first because close may change errno, and the message must tell why the write
        // failed.
        int code = errno;
        ::close(fd);
        return Failure(Errorf("write {}: {}", name, std::strerror(code)));
      }
      content.remove_prefix(static_cast<size_t>(n));
    }
    // Some file systems report a failed write only on close, so its result counts as part of the
    // write.
    if (::close(fd) != 0) return Failure(Errorf("close {}: {}", name, std::strerror(errno)));
    return Ok();
  }

  // Not owned. The run function made in Leaf holds a shared pointer to the operator for as long as
  // the creator is in use.
  const Operator& op_;
};

void CreateSecret(const Creator& c, const createJWTSecretOptions& o) {
  if (o.secret.empty()) c.logFatal(Error(), "--secret missing");
  // The comparison is signed, so zero and negative lengths stop here, before the cast to size_t
  // below would turn -4 into a huge size.
  if (o.length < kMinSecretLength) {
    c.logFatal(Error(), fmt::format("--length must be at least {} bytes", kMinSecretLength));
  }
  std::string bytes(static_cast<size_t>(o.length), '\0');
  // RAND_bytes returns 1 only on success; with any other result the buffer must not be used as a
  // secret.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), o.length) != 1) {
    c.logFatal(New("no random bytes"), "Failed to create secret");
  }
  std::string hex;
  hex.reserve(bytes.size() * 2);
  // The loop variable is unsigned so that bytes from 0x80 up don't format as negative numbers, and
  // the width of two keeps leading zeros: byte 10 becomes "0a".
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  c.mustWriteFile(hex, o.secret, 0600, "secret");
  c.Println(fmt::format("Created JWT secret in {}", o.secret));
  c.Println("Make sure to store this files in a secure location.");
}

// No signer is passed to CreateCertificate, and IsCA marks the result as able to sign others.
// Hosts and email addresses are left at their defaults.
void CreateCA(const Creator& c, const createCAOptions& o) {
  certificates::CreateCertificateOptions opts;
  opts.ValidFor = o.validfor;
  opts.IsCA = true;
  opts.ECDSACurve = o.curve;
  auto made = certificates::CreateCertificate(opts);
  if (!made) c.logFatal(made.error(), "Failed to create certificate");
  // The certificate is meant to be handed out, so others may read it; the key gets 0600. The
  // certificate is written first and stays behind if writing the key fails.
  c.mustWriteFile(made->Certificate, o.cert, 0644, "cert");
  c.mustWriteFile(made->Key, o.key, 0600, "key");
  c.Println(fmt::format("Created CA certificate & key in {}, {}", o.cert, o.key));
  c.Println("Make sure to store these files in a secure location.");
}

// client_auth decides between a certificate for a TLS server (false) and one for a client (true);
// the rest of the path is the same.
void CreateKeyFile(const Creator& c, const createKeyFileOptions& o, bool client_auth) {
  Signed s = c.CreateCertificate(o, client_auth);
  c.mustWriteKeyFile(s.cert, s.key, o.keyfile, "keyfile");
  c.Println(fmt::format("Created keyfile in {}", o.keyfile));
  c.Println("Make sure to store this file in a secure location.");
}

// The certificate file receives the whole chain, the new certificate followed by the CA's, while
// the key goes to its own file.
void CreateCertificateFiles(const Creator& c, const createCertificateOptions& o) {
  Signed s = c.CreateCertificate(o, false);
  c.mustWriteFile(s.cert, o.cert, 0644, "cert");
  c.mustWriteFile(s.key, o.key, 0600, "key");
  c.Println(fmt::format("Created certificate & key in {}, {}", o.cert, o.key));
  c.Println("Make sure to store these files in a secure location.");
}

void CreateKeystore(const Creator& c, const createKeystoreOptions& o) {
  // Alias and password are checked before the CA is read, so a forgotten flag is reported even
  // where no CA files exist.
  if (o.alias.empty()) c.logFatal(Error(), "--alias missing");
  if (o.password.empty()) c.logFatal(Error(), "--keystore-password missing");
  Signed s = c.CreateCertificate(o, false);
  auto keystore = certificates::CreateKeystore(s.cert, s.key, s.ca_cert, o.alias, o.password);
  if (!keystore) c.logFatal(keystore.error(), "Failed to create keystore");
  c.mustWriteFile(*keystore, o.keystore, 0600, "keystore");
  c.Println(fmt::format("Created keystore in {}", o.keystore));
  c.Println("Make sure to store this files in a secure location.");
}

// The option records of every create command.
struct createOptions {
  // Each command has a record of its own, because flags of the same name have different defaults:
  // validfor and curve differ between the TLS and the client authentication commands.
  createJWTSecretOptions jwtSecret;
  createCAOptions tlsCA;
  createKeyFileOptions tlsKeyFile;
  createCertificateOptions tlsCertificate;
  createKeystoreOptions tlsKeystore;
  createCAOptions clientAuthCA;
  createKeyFileOptions clientAuthKeyFile;
};

// A leaf command whose run does `work` with the creator.
template <class F>
cmd::cli::Command& Leaf(cmd::cli::Command& parent, const char* use, const char* short_text,
                   const std::shared_ptr<const Operator>& op, const std::shared_ptr<createOptions>& o, F work) {
  cmd::cli::Command& cmd = parent.AddCommand(use, short_text);
  // The shared pointers are captured by value, which keeps the operator and the options alive
  // after AddCertificateCommands has returned. The options are read only when the command runs, so
  // they hold the parsed values by then.
  cmd.SetRun([op, o, work](cmd::cli::Command&, const std::vector<std::string>&) -> Result<void> {
    // A failure inside work ends the process, so the Ok below is reached only on success.
    work(Creator(*op), *o);
    return Ok();
  });
  return cmd;
}

// ca_base names the input files and base the output: "tls-ca" and "tls" read tls-ca.crt and
// tls-ca.key and write tls.keyfile.
void ConfigureKeyFile(createKeyFileOptions& o, cmd::cli::FlagSet& flags, const std::string& ca_base,
                      const std::string& base, Duration valid, const std::string& curve) {
  o.ConfigureFlags(flags, ca_base, valid, curve);
  flags.String("keyfile", &o.keyfile, base + ".keyfile", "Filename of keyfile to generate");
}

}  // namespace

void AddCertificateCommands(cmd::cli::Command& root, const std::shared_ptr<const Operator>& op) {
  auto o = std::make_shared<createOptions>();
  // In days of 24 hours these are 5475, 730 and 365, that is 15 years, 2 years and 1 year without
  // leap days.
  const Duration ca_valid = hours(131400), tls_valid = hours(17520), client_valid = hours(8760);
  cmd::cli::Command& create = root.AddCommand("create", "Create certificates");

  Leaf(create, "jwt-secret", "Create a JWT secret and save it in a plain text file", op, o,
       [](const Creator& c, createOptions& x) { CreateSecret(c, x.jwtSecret); });
  o->jwtSecret.ConfigureFlags(create.Find("jwt-secret")->Flags());

  cmd::cli::Command& tls = create.AddCommand("tls", "Create TLS certificates");
  o->tlsCA.ConfigureFlags(Leaf(tls, "ca", "Create a CA certificate used to sign TLS certificates", op, o,
                               [](const Creator& c, createOptions& x) { CreateCA(c, x.tlsCA); })
                              .Flags(),
                          "tls-ca", ca_valid, "P256");
  ConfigureKeyFile(o->tlsKeyFile,
                   Leaf(tls, "keyfile", "Create a TLS certificate and save it as keyfile", op, o,
                        [](const Creator& c, createOptions& x) { CreateKeyFile(c, x.tlsKeyFile, false); })
                       .Flags(),
                   "tls-ca", "tls", tls_valid, "P256");
  cmd::cli::FlagSet& cert_flags = Leaf(tls, "certificate", "Create a TLS certificate and save it as crt, key files", op, o,
                                  [](const Creator& c, createOptions& x) { CreateCertificateFiles(c, x.tlsCertificate); })
                                 .Flags();
  o->tlsCertificate.ConfigureFlags(cert_flags, "tls-ca", tls_valid, "P256");
  // The base "tls" differs from the CA's "tls-ca", so with the defaults the new files don't
  // overwrite the CA that signed them.
  cert_flags.String("cert", &o->tlsCertificate.cert, "tls.crt", "Filename of the generated certificate");
  cert_flags.String("key", &o->tlsCertificate.key, "tls.key", "Filename of the generated private key");
  cmd::cli::FlagSet& ks_flags = Leaf(tls, "keystore", "Create a TLS certificate and save it as java keystore files", op, o,
                                [](const Creator& c, createOptions& x) { CreateKeystore(c, x.tlsKeystore); })
                               .Flags();
  o->tlsKeystore.ConfigureFlags(ks_flags, "tls-ca", tls_valid, "P256");
  ks_flags.String("keystore", &o->tlsKeystore.keystore, "tls.jks", "Filename of the generated keystore");
  // The empty default makes the flag required in effect, as CreateKeystore refuses an empty
  // password.
  ks_flags.String("keystore-password", &o->tlsKeystore.password, "", "Password of the generated keystore")
      .HideDefault();
  ks_flags.String("alias", &o->tlsKeystore.alias, "", "Aliases use to store the certificate under in the keystore");

  cmd::cli::Command& client_auth = create.AddCommand("client-auth", "Create client authentication certificates");
  o->clientAuthCA.ConfigureFlags(
      Leaf(client_auth, "ca", "Create a CA certificate used to sign client authentication certificates", op, o,
           [](const Creator& c, createOptions& x) { CreateCA(c, x.clientAuthCA); })
          .Flags(),
      "client-auth-ca", ca_valid, "P521");
  // The CA base must match the one given to the client authentication CA above. The true passed to
  // CreateKeyFile asks for a client certificate.
  ConfigureKeyFile(o->clientAuthKeyFile,
                   Leaf(client_auth, "keyfile", "Create a client authentication certificate and save it as keyfile", op,
                        o, [](const Creator& c, createOptions& x) { CreateKeyFile(c, x.clientAuthKeyFile, true); })
                       .Flags(),
                   "client-auth-ca", "client-auth", client_valid, "P521");
}

}  // namespace vivodareze::cmd::vivodareze
