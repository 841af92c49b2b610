// Held long polls through the HTTP client transport and the REST server.
#include "bench/held_poll.h"


#include <atomic>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/process.h"
#include "client/client_http.h"
#include "pkg/trigger/wait.h"
#include "platform/http/responder.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/httpclient/transport.h"
#include "platform/runtime/context.h"

namespace vivodareze::bench {
namespace {

constexpr int kServers = 2;

// A REST server whose one route holds each request for `hold` without a
// thread and then answers an empty object, as a queue holder answers a
// fetch that found nothing.
struct HoldingServer {
  std::unique_ptr<http::Router> router;
  std::unique_ptr<http::Server> server;
  std::thread serving;
  // Shared with the timers, which may fire after the server is gone.
  std::shared_ptr<std::atomic<int64_t>> answered = std::make_shared<std::atomic<int64_t>>(0);

  ~HoldingServer() {
    if (server) server->Close();
    if (serving.joinable()) serving.join();
  }

  Result<void> Start(Duration hold) {
    router = std::make_unique<http::Router>();
    auto held = [answered = answered, hold](http::ResponseWriter& w, http::Request&, const http::Params&) {
      auto later = std::make_shared<http::Responder>(w.AnswerLater());
      if (!*later) {
        w.WriteHeader(500);
        return;
      }
      // The clock's timer thread answers; a timer that fires after the
      // server closed sends nowhere (the server's end of a late answer
      // outlives it safely).
      (void)RealClock().AfterFunc(hold, [answered, later] {
        http::ResponseWriter out;
        out.header().Set("Content-Type", "application/json");
        out.WriteHeader(200);
        out.Write("{}");
        if (later->Send(std::move(out))) answered->fetch_add(1, std::memory_order_relaxed);
      });
    };
    VZ_TRY(router->Handle("GET", "/_test/held/:name", held,
                          http::RouteOptions{.max_body_bytes = 0, .non_blocking = true, .answers_later = true}));
    http::ServerOptions options;
    options.address = "127.0.0.1:0";
    router->Install(options);
    auto listening = http::Server::Listen(std::move(options));
    if (!listening) return Failure(listening.error());
    server = std::move(*listening);
    serving = std::thread([s = server.get()] { (void)s->Serve(); });
    return Ok();
  }
};

}  // namespace

Result<HeldPollFigures> MeasureTransportPolls(const HeldPollSettings& settings) {
  std::vector<std::unique_ptr<HoldingServer>> servers;
  for (int i = 0; i < kServers; ++i) {
    servers.push_back(std::make_unique<HoldingServer>());
    VZ_TRY(servers.back()->Start(settings.hold));
  }
  // The transport the client cache gives every remote queue's client (no
  // TLS settings, external).
  auto transport = client::DefaultVivodaRezeHTTPClient(nullptr, false);
  if (!transport) return Failure(transport.error());

  auto [ctx, cancel] = WithCancel(Context::Background());
  const Duration cycle = settings.hold + settings.pause;
  std::atomic<int64_t> failures{0};
  auto poll = [&, ctx = ctx](int i) {
    if (trigger::WaitWithContext(ctx, cycle * i / settings.polls) == trigger::Action::ContextDone) return;
    httpclient::Request req;
    req.url = fmt::format("http://{}/_test/held/poll-{}", servers[i % kServers]->server->address(), i);
    req.headers = {{"X-Allow-Forward-To-Leader", "true"}, {"Authorization", fmt::format("Bearer topic-{}", i)}};
    const httpclient::Transport::ArrivedFunc arrived = [](std::string_view) {};
    while (!ctx.IsDone()) {
      auto resp = (*transport)->DoArriving(ctx, req, arrived);
      if (ctx.IsDone()) return;
      if (!resp || resp->status != 200) failures.fetch_add(1, std::memory_order_relaxed);
      if (trigger::WaitWithContext(ctx, settings.pause) == trigger::Action::ContextDone) return;
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(settings.polls));
  Error started;
  for (int i = 0; i < settings.polls; ++i) {
    try {
      threads.emplace_back(poll, i);
    } catch (const std::system_error& e) {
      started = vivodareze::New(fmt::format("cannot start poll {}: {}", i, e.what()));
      break;
    }
  }
  auto answered = [&] {
    int64_t n = 0;
    for (auto& s : servers) n += s->answered->load(std::memory_order_relaxed);
    return n;
  };
  HeldPollFigures figures;
  if (!started) {
    // Every poll started and went round once before the window.
    std::this_thread::sleep_for(cycle * 2 + std::chrono::seconds(1));
    const double cpu_before = ProcessCPUSeconds();
    const int64_t answered_before = answered();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(settings.window);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    figures.cpu_fraction = (ProcessCPUSeconds() - cpu_before) / seconds;
    figures.round_trips_per_s = static_cast<double>(answered() - answered_before) / seconds;
  }
  cancel();
  for (auto& t : threads) t.join();
  if (started) return Failure(started);
  if (int64_t failed = failures.load(); failed > 0) {
    return Failure(vivodareze::New(fmt::format("{} held polls failed", failed)));
  }
  return figures;
}

}  // namespace vivodareze::bench
