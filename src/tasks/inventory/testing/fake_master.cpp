/*
 * Runs a loopback HTTP server whose requests go through Serve, which logs each one, passes it to
 * the current handler and returns the answer. One mutex guards the handler, the log and both
 * counters, and a condition variable reports their changes to WaitForInFlight. Start brings up the
 * server before the client, because the client needs its URL.
 */
#include "tasks/inventory/testing/fake_master.h"

#include <chrono>

namespace vivodareze::tasks::inventory::testing {

using httpclient::testing::TestRequest;
using httpclient::testing::TestResponse;

Result<std::unique_ptr<FakeMaster>> FakeMaster::Start() {
  std::unique_ptr<FakeMaster> m(new FakeMaster());
  // The callback keeps the bare address, which stays the same when the unique_ptr is moved out to
  // the caller.
  FakeMaster* raw = m.get();
  auto server = httpclient::testing::TestServer::Start([raw](const TestRequest& r) { return raw->Serve(r); });
  if (!server) return Failure(server.error());
  m->server_ = std::move(*server);
  auto c = client::NewVivodaRezeClient({m->server_->URL()}, true, true, client::AuthenticationConfig{}, nullptr);
  if (!c) return Failure(c.error());
  m->client_ = *c;
  return m;
}

FakeMaster::~FakeMaster() {
  // Still null when the server did not start.
  if (server_) server_->Stop();
}

TestResponse FakeMaster::Serve(const TestRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    seen_.push_back({request.method, request.Path()});
    ++in_flight_;
    max_in_flight_ = std::max(max_in_flight_, in_flight_);
    handler = handler_;
  }
  changed_.notify_all();
  // The handler is a copy and runs without the lock, so requests can overlap and a handler may
  // itself call WaitForInFlight.
  TestResponse response = handler ? handler(request) : TestResponse{200, "{}"};
  {
    std::lock_guard lock(mu_);
    --in_flight_;
  }
  changed_.notify_all();
  return response;
}

void FakeMaster::SetHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::vector<SeenRequest> FakeMaster::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::vector<std::string> FakeMaster::Paths(std::string_view method) const {
  std::vector<std::string> out;
  for (const auto& r : Requests()) {
    if (r.method == method) out.push_back(r.path);
  }
  return out;
}

int FakeMaster::MaxInFlight() const {
  std::lock_guard lock(mu_);
  return max_in_flight_;
}

int FakeMaster::InFlight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}

void FakeMaster::WaitForInFlight(int count, int total) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, std::chrono::seconds(10), [&] {
    return in_flight_ >= count || static_cast<int>(seen_.size()) >= total;
  });
}

}  // namespace vivodareze::tasks::inventory::testing
