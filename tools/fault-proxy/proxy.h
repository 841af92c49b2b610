// The fault proxy: an HTTP(S) proxy for tests that stands in front of one
// master and loses a seeded share of the direct queue's fetch and commit
// answers (faults.h), so that a test of the whole system meets lost
// deliveries on a loopback network that loses nothing. Every other request
// passes unchanged: method, target, headers and body to the master, status,
// headers and body back. It is test machinery and never part of the product.
//
// Over TLS it shows its own certificate (the master's, in the test beds) and
// asks for a client certificate, verified against its client CAs. It cannot
// hand a client's certificate on, so when a client presented one that
// verified, it presents its own client certificate to the master in its
// place (the one the test bed gave the client), and none otherwise: the
// master sees the same kind of caller as without the proxy.
//
// A request holds no thread while the master answers (a held fetch waits
// for minutes): it is sent without waiting and answered when the master's
// answer arrives. A lost answer is "503 Service Unavailable" with the text
// "answer dropped by the fault proxy", which a reader takes as any failed
// call through a gateway and retries.
//
//   auto proxy = faultproxy::Proxy::Start(options);  // listens; errors here
//   ...
//   (*proxy)->Close();  // or its end: stops serving, ends calls in flight
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "fault-proxy/faults.h"
#include "platform/http/server.h"
#include "platform/httpclient/transport.h"
#include "platform/runtime/error.h"

namespace vivodareze::faultproxy {

// What every lost answer says.
inline constexpr char kDroppedText[] = "answer dropped by the fault proxy";

struct ProxyOptions {
  // "host:port" to listen on; port 0 takes a free one.
  std::string listen = "127.0.0.1:0";
  // The master's base URL ("https://127.0.0.1:8629"); the request's target
  // is appended.
  std::string upstream;
  // TLS toward the clients (certificate, key, client CAs); none: plain HTTP.
  std::shared_ptr<const http::TLSConfig> tls;
  // The CAs that the master's certificate must chain to; empty: the
  // system's roots.
  std::string upstream_ca_pem;
  // Presented to the master for a client that presented a verified
  // certificate; both empty: none.
  std::string client_certificate_pem;
  std::string client_key_pem;
  // None: nothing is lost.
  std::shared_ptr<Faults> faults;
  // One line per lost answer and per failed call to the master.
  std::function<void(std::string_view)> log;
};

class Proxy {
 public:
  static Result<std::unique_ptr<Proxy>> Start(ProxyOptions options);
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  std::string address() const;
  uint16_t port() const;
  // Closes the listener and every connection, ends the calls to the master
  // still running and joins every thread. Safe more than once.
  void Close();

  struct Shared;

 private:
  Proxy() = default;

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<http::Server> server_;
  std::thread serve_;
};

}  // namespace vivodareze::faultproxy
