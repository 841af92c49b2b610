/*
 * Counts the traffic and closes of network connections by wrapping them. The public factories
 * differ only in their group label and go through Wrap, whose object forwards calls to the inner
 * connection and reports byte counts and close results to its ConnectionMeter. The meter looks up
 * its metrics once, at construction, and counts the connection as open from then until a close
 * without error.
 */
#include "metrics/connection.h"

#include "metrics/client_metrics.h"
#include "metrics/metrics.h"

namespace vivodareze::metrics {
namespace {

using internal::Client;
using internal::ClientMetrics;

class MetricsTransportConnection : public Conn {
 public:
  MetricsTransportConnection(std::unique_ptr<Conn> conn, std::string group)
      : conn_(std::move(conn)), meter_(std::move(group), conn_->RemoteAddr()) {}

  IOResult Read(std::span<char> buf) override {
    IOResult r = conn_->Read(buf);
    // Added even when r.err is set, since an error may come with bytes already moved.
    meter_.AddBytesIn(r.n);
    return r;
  }
  IOResult Write(std::span<const char> buf) override {
    IOResult r = conn_->Write(buf);
    meter_.AddBytesOut(r.n);
    return r;
  }
  Error Close() override {
    Error err = conn_->Close();
    meter_.Closed(err);
    return err;
  }
  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(Time t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(Time t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return conn_->SetWriteDeadline(t); }

 private:
  // Must stay declared before meter_: members are initialized in this order, and the meter's
  // address is read through conn_ after the constructor argument has been moved from.
  std::unique_ptr<Conn> conn_;
  ConnectionMeter meter_;
};

std::unique_ptr<Conn> Wrap(std::unique_ptr<Conn> c, const char* group) {
  // A null connection passes through unwrapped, as the wrapper's constructor would dereference it.
  if (!c) return c;
  return std::make_unique<MetricsTransportConnection>(std::move(c), group);
}

}  // namespace

ConnectionMeter::ConnectionMeter(std::string group, std::string addr)
    : group_(std::move(group)), addr_(std::move(addr)) {
  // The addresses taken below are kept for the meter's life, so the metrics must outlive it. The
  // label order, group then address, has to match GetConnectionStats, or that would read other
  // series.
  const ClientMetrics& m = Client();
  bytesIn_ = &m.bytes_in->WithLabelValues({group_, addr_});
  bytesOut_ = &m.bytes_out->WithLabelValues({group_, addr_});
  connCounter_ = &m.connections->WithLabelValues({group_, addr_});
  connFailedClosed_ = &m.failed_closed->WithLabelValues({group_, addr_});
  connCounter_->Inc();
}

void ConnectionMeter::AddBytesIn(size_t n) { bytesIn_->Add(static_cast<double>(n)); }
void ConnectionMeter::AddBytesOut(size_t n) { bytesOut_->Add(static_cast<double>(n)); }

void ConnectionMeter::Closed(const Error& close_err) {
  // The exchange returns the previous flag, so even when two closes race only one lowers the
  // gauge.
  if (!close_err) {
    // A connection is counted out once, whatever its wrapped close says later.
    if (!closed_.exchange(true)) connCounter_->Dec();
    return;
  }
  // A failed close leaves closed_ unset and the gauge as it was, so a later close that succeeds
  // still counts the connection out.
  if (As<NetOpError>(close_err) && close_err.Text().find("use of closed network connection") == std::string::npos) {
    connFailedClosed_->Inc();
  }
}

std::unique_ptr<Conn> NewMetricsCoordinatorTransportConnection(std::unique_ptr<Conn> c) {
  return Wrap(std::move(c), "coordinator");
}
std::unique_ptr<Conn> NewMetricsAgencyTransportConnection(std::unique_ptr<Conn> c) {
  return Wrap(std::move(c), "agency");
}
std::unique_ptr<Conn> NewMetricsDBServerTransportConnection(std::unique_ptr<Conn> c) {
  return Wrap(std::move(c), "dbserver");
}
std::unique_ptr<Conn> NewMetricsVivodarezeInternalTransportConnection(std::unique_ptr<Conn> c) {
  return Wrap(std::move(c), "internal");
}
std::unique_ptr<Conn> NewMetricsVivodarezeExternalTransportConnection(std::unique_ptr<Conn> c) {
  return Wrap(std::move(c), "external");
}

// The values are read one after another, so with traffic under way they need not belong to the
// same instant.
ConnectionStats GetConnectionStats(const std::string& group, const std::string& addr) {
  const ClientMetrics& m = Client();
  return {m.bytes_in->WithLabelValues({group, addr}).Value(), m.bytes_out->WithLabelValues({group, addr}).Value(),
          m.connections->WithLabelValues({group, addr}).Value(),
          m.failed_closed->WithLabelValues({group, addr}).Value()};
}

}  // namespace vivodareze::metrics
