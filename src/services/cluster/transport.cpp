#include "services/cluster/transport.h"

#include <map>
#include <mutex>
#include <vector>

#include "metrics/connection.h"

namespace vivodareze::services::cluster {

namespace {

// One metrics::ConnectionMeter per open connection. libcurl reports bytes per
// transfer rather than per connection, so bytes go to the newest meter of the
// peer address (the counters are per group and address anyway).
class GroupMeter final : public httpclient::ConnectionMeter {
 public:
  explicit GroupMeter(std::string group) : group_(std::move(group)) {}

  void ConnectionOpened(const std::string& addr) override {
    auto meter = std::make_shared<metrics::ConnectionMeter>(group_, addr);
    std::lock_guard lock(mu_);
    Peer& p = peers_[addr];
    p.open.push_back(meter);
    p.last = meter;
  }

  void ConnectionClosed(const std::string& addr, const Error& close_error) override {
    std::shared_ptr<metrics::ConnectionMeter> meter;
    {
      std::lock_guard lock(mu_);
      auto it = peers_.find(addr);
      if (it == peers_.end() || it->second.open.empty()) return;
      meter = it->second.open.back();
      it->second.open.pop_back();
    }
    meter->Closed(close_error);
  }

  void BytesRead(const std::string& addr, uint64_t n) override {
    if (auto m = Last(addr)) m->AddBytesIn(n);
  }
  void BytesWritten(const std::string& addr, uint64_t n) override {
    if (auto m = Last(addr)) m->AddBytesOut(n);
  }

 private:
  struct Peer {
    std::vector<std::shared_ptr<metrics::ConnectionMeter>> open;
    std::shared_ptr<metrics::ConnectionMeter> last;
  };

  std::shared_ptr<metrics::ConnectionMeter> Last(const std::string& addr) {
    std::lock_guard lock(mu_);
    auto it = peers_.find(addr);
    return it == peers_.end() ? nullptr : it->second.last;
  }

  const std::string group_;
  std::mutex mu_;
  std::map<std::string, Peer> peers_;
};

}  // namespace

Result<std::shared_ptr<httpclient::Transport>> NewMeteredTransport(const std::string& group) {
  httpclient::TransportOptions o;
  o.connect_timeout = seconds(30);
  o.tcp_keepalive = seconds(30);
  o.max_idle_connections = 100;
  o.idle_timeout = seconds(90);
  o.expect_continue_timeout = seconds(1);
  o.meter = std::make_shared<GroupMeter>(group);
  return httpclient::Transport::New(o);
}

}  // namespace vivodareze::services::cluster
