// Metering of the network connections the process opens to its peers: the
// number of open connections, the bytes in and out and the failed closes, per
// kind of peer ("group") and remote address.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "platform/runtime/clock.h"
#include "platform/runtime/error.h"

namespace vivodareze::prom {
class Counter;
class Gauge;
}  // namespace vivodareze::prom

namespace vivodareze::metrics {

// The few operations a network connection offers.
class Conn {
 public:
  struct IOResult {
    size_t n = 0;
    Error err;
  };
  virtual ~Conn() = default;
  // The bytes read or written; an error may come with a non-zero count.
  virtual IOResult Read(std::span<char> buf) = 0;
  virtual IOResult Write(std::span<const char> buf) = 0;
  virtual Error Close() = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;  // "host:port"
  virtual Error SetDeadline(Time t) = 0;
  virtual Error SetReadDeadline(Time t) = 0;
  virtual Error SetWriteDeadline(Time t) = 0;
};

// The bookkeeping of one connection, for transports that do not hand out a
// Conn (libcurl: open the meter in the open-socket callback, add the bytes
// the transfer reports, and call Closed from the close-socket callback).
class ConnectionMeter {
 public:
  // Counts a new open connection of `group` to `addr`.
  ConnectionMeter(std::string group, std::string addr);
  void AddBytesIn(size_t n);
  void AddBytesOut(size_t n);
  // After a close: no error lowers the open-connection count (once); a
  // network-operation error other than "use of closed network connection"
  // counts a failed close.
  void Closed(const Error& close_err);

  const std::string& group() const { return group_; }
  const std::string& addr() const { return addr_; }

 private:
  std::string group_, addr_;
  prom::Counter* bytesIn_;
  prom::Counter* bytesOut_;
  prom::Gauge* connCounter_;
  prom::Counter* connFailedClosed_;
  std::atomic<bool> closed_{false};
};

// Wrap a connection to a peer of each kind.
std::unique_ptr<Conn> NewMetricsCoordinatorTransportConnection(std::unique_ptr<Conn> c);           // "coordinator"
std::unique_ptr<Conn> NewMetricsAgencyTransportConnection(std::unique_ptr<Conn> c);                // "agency"
std::unique_ptr<Conn> NewMetricsDBServerTransportConnection(std::unique_ptr<Conn> c);              // "dbserver"
std::unique_ptr<Conn> NewMetricsVivodarezeInternalTransportConnection(std::unique_ptr<Conn> c);    // "internal"
std::unique_ptr<Conn> NewMetricsVivodarezeExternalTransportConnection(std::unique_ptr<Conn> c);    // "external"

// The current values for a group and address (tests and diagnostics).
struct ConnectionStats {
  double bytes_in = 0, bytes_out = 0, connections = 0, failed_closed = 0;
};
ConnectionStats GetConnectionStats(const std::string& group, const std::string& addr);

}  // namespace vivodareze::metrics
