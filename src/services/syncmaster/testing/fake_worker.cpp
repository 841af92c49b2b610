/*
 * Runs a small HTTP server on its own thread and answers from rules that a test may change while
 * it runs. Each request is counted, recorded if wanted, held back while a hold matches, and only
 * then matched against the rules. One mutex guards rules, holds and records, and the condition
 * variable wakes held requests.
 */
#include "services/syncmaster/testing/fake_worker.h"

namespace vivodareze::services::syncmaster::testing {

Result<std::unique_ptr<FakeWorker>> FakeWorker::Start() {
  std::unique_ptr<FakeWorker> w(new FakeWorker());
  w->Answer("GET", "/_api/role", 200, R"({"role":"worker"})");
  http::ServerOptions options;
  options.address = "127.0.0.1:0";
  // The handler and the thread keep this raw pointer. It stays good when the unique_ptr is
  // returned, because only the owner moves, not the object.
  FakeWorker* self = w.get();
  options.handler = [self](http::ResponseWriter& rw, http::Request& r) { self->Serve(rw, r); };
  auto server = http::Server::Listen(std::move(options));
  if (!server) return Failure(server.error());
  w->server_ = std::move(*server);
  w->serving_ = std::thread([self] { (void)self->server_->Serve(); });
  return w;
}

FakeWorker::~FakeWorker() {
  // Held requests are let go first, so that none sits out its 30 s while the server closes. The
  // checks below cover a worker whose Listen failed, which has neither server nor thread.
  Release();
  if (server_) server_->Close();
  if (serving_.joinable()) serving_.join();
}

std::string FakeWorker::Endpoint() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

void FakeWorker::Answer(std::string method, std::string pathPrefix, int status, std::string body) {
  std::lock_guard lock(mu_);
  rules_.push_back(Rule{std::move(method), std::move(pathPrefix), status, std::move(body)});
}

void FakeWorker::Hold(std::string method, std::string pathPrefix) {
  std::lock_guard lock(mu_);
  holds_.emplace_back(std::move(method), std::move(pathPrefix));
}

void FakeWorker::Release() {
  std::lock_guard lock(mu_);
  holds_.clear();
  released_.notify_all();
}

std::vector<WorkerCall> FakeWorker::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void FakeWorker::Record(bool on) {
  std::lock_guard lock(mu_);
  record_ = on;
}

int64_t FakeWorker::Served() const {
  std::lock_guard lock(mu_);
  return served_;
}

int FakeWorker::Count(const std::string& method, const std::string& path) const {
  int n = 0;
  // The path must match exactly here, unlike the prefixes of rules and holds, and calls made while
  // recording was off are not found.
  for (const auto& c : Calls()) n += c.method == method && c.path == path ? 1 : 0;
  return n;
}

void FakeWorker::Serve(http::ResponseWriter& w, http::Request& r) {
  int status = 200;
  std::string body = "{}";
  {
    std::unique_lock lock(mu_);
    ++served_;
    if (record_) calls_.push_back(WorkerCall{r.method, r.path, r.body, r.headers.Get("Authorization")});
    // Waiting gives up the mutex, so other requests and the test can go on. The outcome is
    // ignored: after 30 s the request is answered although its hold still stands.
    released_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const auto& [method, prefix] : holds_) {
        if (method == r.method && r.path.starts_with(prefix)) return false;
      }
      return true;
    });
    // Rules are read after the hold, so one added meanwhile still applies. With >= the later of
    // two equally long prefixes wins, which lets a test replace the role answer set in Start.
    size_t best = 0;
    for (const auto& rule : rules_) {
      if (rule.method == r.method && r.path.starts_with(rule.prefix) && rule.prefix.size() >= best) {
        best = rule.prefix.size();
        status = rule.status;
        body = rule.body;
      }
    }
  }
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(body);
}

}  // namespace vivodareze::services::syncmaster::testing
