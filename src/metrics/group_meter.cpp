#include "metrics/group_meter.h"

#include <map>
#include <mutex>
#include <vector>

#include "metrics/connection.h"

namespace vivodareze::metrics {

namespace {

// Keeps one metrics::ConnectionMeter per open connection. libcurl reports
// bytes per transfer, not per connection, so bytes go to the meter of the
// transfer's peer address (the counters are per group and address anyway),
// also when its connection has been closed already.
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

std::shared_ptr<httpclient::ConnectionMeter> NewGroupConnectionMeter(std::string group) {
  return std::make_shared<GroupMeter>(std::move(group));
}

}  // namespace vivodareze::metrics
