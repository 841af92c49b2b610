// vz-fault-proxy: the fault proxy (proxy.h) as a program, for the fault
// matrix (scripts/faults.sh). Serves until SIGINT or SIGTERM (status 0).
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "certificates/keyfile.h"
#include "fault-proxy/proxy.h"

using namespace vivodareze;

namespace {

constexpr char kUsage[] = R"(usage: vz-fault-proxy --upstream=URL [options]

Stands in front of one master and loses a seeded share of the direct queue's
fetch and commit answers; everything else passes unchanged. Test machinery.

  --listen=HOST:PORT        where to listen (127.0.0.1:0)
  --upstream=URL            the master, as https://127.0.0.1:8629
  --faults=TEXT             "fetch=0.1,commit=0.1,seed=42"; none: nothing is lost
  --keyfile=FILE            certificate and key shown to clients (TLS); none: plain HTTP
  --client-cafile=FILE      CAs that client certificates must chain to
  --upstream-cacert=FILE    CAs of the master's certificate
  --client-keyfile=FILE     certificate and key presented to the master for a
                            client that presented a verified certificate
)";

// An empty string stands for a flag that was not given; MakeOptions leaves the matching option
// unset for it.
struct Args {
  std::string listen = "127.0.0.1:0", upstream, faults, keyfile, client_ca, upstream_ca, client_keyfile;
};

// Each flag is matched with its "=", so "--keyfile FILE" as two arguments fails as unknown. No
// prefix in the table begins another, so an argument sets at most one field, and a repeated flag
// keeps its last value.
Result<Args> ParseArgs(const std::vector<std::string>& argv) {
  Args a;
  const std::pair<std::string_view, std::string*> flags[] = {
      {"--listen=", &a.listen},           {"--upstream=", &a.upstream},
      {"--faults=", &a.faults},           {"--keyfile=", &a.keyfile},
      {"--client-cafile=", &a.client_ca}, {"--upstream-cacert=", &a.upstream_ca},
      {"--client-keyfile=", &a.client_keyfile}};
  for (const std::string& arg : argv) {
    bool known = false;
    for (const auto& [prefix, value] : flags) {
      if (arg.starts_with(prefix)) {
        *value = arg.substr(prefix.size());
        known = true;
      }
    }
    if (!known) return Failure(Errorf("unknown argument \"{}\"", arg));
  }
  // "--upstream=" with nothing after it ends here too, as the field stays empty.
  if (a.upstream.empty()) return Failure(New("--upstream is missing"));
  return a;
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failure(Errorf("cannot read {}", path));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The certificate chain and the key of a keyfile as PEM texts.
Result<certificates::CertificateAndKey> ReadKeyfile(const std::string& path) {
  auto keyfile = certificates::LoadKeyFile(path);
  if (!keyfile) return Failure(Wrap(keyfile.error(), "cannot read " + path));
  return certificates::EncodeToString(*keyfile);
}

// Reads every file named in the arguments before anything listens, so an unreadable one ends the
// program with a message rather than failing later calls.
Result<faultproxy::ProxyOptions> MakeOptions(const Args& a) {
  faultproxy::ProxyOptions o;
  o.listen = a.listen;
  o.upstream = a.upstream;
  auto faults = faultproxy::Faults::Parse(a.faults);
  if (!faults) return Failure(faults.error());
  // Null when no faults were given; main and the proxy both test for that.
  o.faults = std::move(*faults);
  if (!a.keyfile.empty()) {
    auto pem = ReadKeyfile(a.keyfile);
    if (!pem) return Failure(pem.error());
    auto tls = std::make_shared<http::TLSConfig>();
    tls->certificate_pem = pem->Certificate;
    tls->private_key_pem = pem->Key;
    // Client CAs matter only with a keyfile, since clients present certificates over TLS alone;
    // without one this file is not read.
    if (!a.client_ca.empty()) {
      auto ca = ReadFile(a.client_ca);
      if (!ca) return Failure(ca.error());
      tls->client_ca_pem = std::move(*ca);
    }
    o.tls = std::move(tls);
  }
  if (!a.upstream_ca.empty()) {
    auto ca = ReadFile(a.upstream_ca);
    if (!ca) return Failure(ca.error());
    o.upstream_ca_pem = std::move(*ca);
  }
  // Both parts are set together, which is what Proxy::Start requires before it builds the
  // transport that presents them.
  if (!a.client_keyfile.empty()) {
    auto pem = ReadKeyfile(a.client_keyfile);
    if (!pem) return Failure(pem.error());
    o.client_certificate_pem = pem->Certificate;
    o.client_key_pem = pem->Key;
  }
  // std::endl flushes each line, so a test script following the output sees a loss as soon as it
  // is logged.
  o.log = [](std::string_view line) { std::cerr << "vz-fault-proxy: " << line << std::endl; };
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> argv_list(argv + 1, argv + argc);
  // Help counts only as the sole argument; next to others it goes to ParseArgs, which refuses it.
  if (argv_list.size() == 1 && (argv_list[0] == "--help" || argv_list[0] == "-h")) {
    std::cout << kUsage;
    return 0;
  }
  auto args = ParseArgs(argv_list);
  // Carries a parse error over into the type of the options, so the one check below covers bad
  // arguments and unreadable files alike.
  auto options = args ? MakeOptions(*args) : Result<faultproxy::ProxyOptions>(Failure(args.error()));
  if (!options) {
    std::cerr << "vz-fault-proxy: " << options.error().Text() << "\n" << kUsage;
    return 1;
  }
  // Taken now because the options are moved into Proxy::Start below.
  const std::string described = options->faults ? options->faults->Describe() : "none";
  // Signals are taken by sigwait below; every thread started from here on
  // inherits the mask and never sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Has to come before Proxy::Start, which starts a thread. Blocking is also what sigwait
  // requires: a SIGINT that arrives while the proxy is still starting stays pending and is taken
  // there.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  auto proxy = faultproxy::Proxy::Start(std::move(*options));
  if (!proxy) {
    std::cerr << "vz-fault-proxy: " << proxy.error().Text() << "\n";
    return 1;
  }
  // Prints the address the server reports, not the flag, because with the default port 0 the port
  // is known only once it listens.
  std::cerr << "vz-fault-proxy: listening on " << (*proxy)->address() << " for " << args->upstream
            << ", faults: " << described << std::endl;
  int sig = 0;
  // Holds the main thread until SIGINT or SIGTERM; the proxy's work goes on in other threads
  // meanwhile.
  sigwait(&signals, &sig);
  (*proxy)->Close();
  std::cerr << "vz-fault-proxy: stopped\n";
  return 0;
}
