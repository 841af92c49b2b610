// What idle long-polls cost the REST server, next to as many idle keep-alive
// connections measured in the same run: threads, resident memory and the CPU
// the process uses while they wait (one second of it). A long-poll's handler
// waits for its context on a handler thread, so each holds a thread; a
// keep-alive connection holds none. The ratios printed say what waiting in a
// handler costs on top of the connection. Below, the memory a burst of
// connections leaves behind once they have closed.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/loopback.h"
#include "bench/process.h"
#include "platform/http/server.h"

namespace vivodareze::http {
namespace {

constexpr int kConnections = 1000;

// A connection to the server on 127.0.0.1:port that has sent `text`; -1
// when it cannot be made.
int Dial(uint16_t port, std::string_view text) {
  int fd = bench::DialLoopback(port);
  if (fd >= 0) (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  return fd;
}

size_t ProcessThreads() { return static_cast<size_t>(std::max<int64_t>(0, bench::ProcStatusField("Threads"))); }

struct Figures {
  double threads = 0;
  double bytes = 0;
  double idle_cpu_percent = 0;
};

// Opens the connections, each sending the request, and waits until `ready`
// says they are all in place; then measures and closes them.
Figures Measure(bool long_poll) {
  std::atomic<int> waiting{0};
  auto server = Server::Listen({.address = "127.0.0.1:0", .handler = [&](ResponseWriter& w, Request& r) {
                                  if (r.path == "/poll") {
                                    ++waiting;
                                    r.context.Done().Wait();
                                    --waiting;
                                    return;
                                  }
                                  w.Write("ok");
                                }});
  if (!server) return {};
  std::thread serving([&] { (void)(*server)->Serve(); });
  // Settle the server's own threads before the baseline.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  size_t threads0 = ProcessThreads();
  size_t rss0 = bench::ResidentBytes();
  std::vector<int> fds;
  const std::string request = long_poll ? "GET /poll HTTP/1.1\r\nHost: a\r\n\r\n" : "GET /ok HTTP/1.1\r\nHost: a\r\n\r\n";
  for (int i = 0; i < kConnections; ++i) {
    int fd = Dial((*server)->port(), request);
    if (fd < 0) break;
    fds.push_back(fd);
  }
  for (int i = 0; i < 2000; ++i) {
    bool ready = long_poll ? waiting.load() == kConnections : (*server)->open_connections() == fds.size();
    if (ready) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Idle: every connection waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  double cpu0 = bench::ProcessCPUSeconds();
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double cpu = bench::ProcessCPUSeconds() - cpu0;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  Figures f{.threads = static_cast<double>(ProcessThreads()) - static_cast<double>(threads0),
            .bytes = static_cast<double>(bench::ResidentBytes()) - static_cast<double>(rss0),
            .idle_cpu_percent = 100 * cpu / wall};
  for (int fd : fds) ::close(fd);
  (*server)->Close();
  serving.join();
  return f;
}

void BM_IdleLongPolls(benchmark::State& state) {
  bench::RaiseOpenFileLimit();
  Figures polls, idle;
  for (auto _ : state) {
    idle = Measure(false);
    polls = Measure(true);
  }
  state.counters["threads_per_poll"] = polls.threads / kConnections;
  state.counters["bytes_per_poll"] = polls.bytes / kConnections;
  state.counters["idle_cpu_percent"] = polls.idle_cpu_percent;
  state.counters["threads_per_connection_ref"] = idle.threads / kConnections;
  state.counters["bytes_per_connection_ref"] = idle.bytes / kConnections;
  state.counters["idle_cpu_percent_ref"] = idle.idle_cpu_percent;
  std::printf("%d idle long-polls: %.0f threads, %.1f KiB each, %.2f%% of a core idle; "
              "%d idle keep-alive connections: %.0f threads, %.1f KiB each, %.2f%% idle; "
              "memory ratio %.1f\n",
              kConnections, polls.threads, polls.bytes / kConnections / 1024, polls.idle_cpu_percent, kConnections,
              idle.threads, idle.bytes / kConnections / 1024, idle.idle_cpu_percent,
              idle.bytes > 0 ? polls.bytes / idle.bytes : 0.0);
}
BENCHMARK(BM_IdleLongPolls)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Idle keep-alive connections opened one after another (2 ms apart, so that
// their timers do not fire together), each after one request: the wake-ups
// and CPU of the server's process over 10 s of their idleness, which should
// be next to none (a connection's timer waits for its idle deadline).
void BM_StaggeredIdleKeepAlives(benchmark::State& state) {
  bench::RaiseOpenFileLimit();
  constexpr int kIdle = 2000;
  double switches_per_s = 0, cpu_percent = 0;
  for (auto _ : state) {
    auto server = Server::Listen({.address = "127.0.0.1:0",
                                  .handler = [](ResponseWriter& w, Request&) { w.Write("ok"); },
                                  .io_threads = 3});
    if (!server) {
      state.SkipWithError("listen failed");
      return;
    }
    std::thread serving([&] { (void)(*server)->Serve(); });
    const std::string request = "GET /ok HTTP/1.1\r\nHost: a\r\n\r\n";
    std::vector<int> fds;
    char answer[4096];
    for (int i = 0; i < kIdle; ++i) {
      int fd = Dial((*server)->port(), request);
      if (fd < 0) break;
      (void)!::recv(fd, answer, sizeof answer, 0);
      fds.push_back(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    const double cpu0 = bench::ProcessCPUSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    ::getrusage(RUSAGE_SELF, &after);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    switches_per_s = static_cast<double>(after.ru_nvcsw - before.ru_nvcsw) / wall;
    cpu_percent = 100 * (bench::ProcessCPUSeconds() - cpu0) / wall;
    for (int fd : fds) ::close(fd);
    (*server)->Close();
    serving.join();
  }
  state.counters["switches_per_s"] = switches_per_s;
  state.counters["idle_cpu_percent"] = cpu_percent;
  std::printf("%d idle keep-alive connections opened one by one: %.0f wake-ups/s, %.2f%% of a core\n", kIdle,
              switches_per_s, cpu_percent);
}
BENCHMARK(BM_StaggeredIdleKeepAlives)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Bursts of connections that send half a request and then leave: the
// resident memory a burst took while open, and what of it stays once all
// have closed, after a first burst and after a second one on the same
// server. What stays is not given back (Asio keeps each loop's record of a
// socket for reuse, and those records lie between the sessions' memory,
// keeping the pages around them), but the next burst reuses it: it does not
// grow from burst to burst.
void BM_BurstsOfConnectionsReuseMemory(benchmark::State& state) {
  bench::RaiseOpenFileLimit();
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // Both ends of each connection are in this process.
  const size_t wanted = std::min<size_t>(10000, limit.rlim_cur > 400 ? (limit.rlim_cur - 200) / 2 : 0);
  double open_bytes = 0, kept_first = 0, kept_second = 0, connections = 0;
  for (auto _ : state) {
    auto server = Server::Listen({.address = "127.0.0.1:0", .handler = [](ResponseWriter& w, Request&) { w.Write("ok"); }});
    if (!server) {
      state.SkipWithError("listen failed");
      return;
    }
    std::thread serving([&] { (void)(*server)->Serve(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double rss0 = static_cast<double>(bench::ResidentBytes());
    const std::string half = "GET /ok HTTP/1.1\r\nHost: a\r\n";
    // One burst: opens the connections, waits until the server holds them
    // all, then closes them and waits until the server has let them go;
    // answers the resident memory above the start while they were open and
    // once they had closed.
    auto burst = [&]() -> std::pair<double, double> {
      std::vector<int> fds;
      for (size_t i = 0; i < wanted; ++i) {
        int fd = Dial((*server)->port(), half);
        if (fd < 0) break;
        fds.push_back(fd);
      }
      connections = static_cast<double>(fds.size());
      for (int i = 0; i < 4000 && (*server)->open_connections() < fds.size(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const double open = static_cast<double>(bench::ResidentBytes()) - rss0;
      for (int fd : fds) ::close(fd);
      for (int i = 0; i < 4000 && (*server)->open_connections() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return {open, static_cast<double>(bench::ResidentBytes()) - rss0};
    };
    std::tie(open_bytes, kept_first) = burst();
    kept_second = burst().second;
    (*server)->Close();
    serving.join();
  }
  state.counters["connections"] = connections;
  state.counters["open_MiB"] = open_bytes / (1 << 20);
  state.counters["kept_after_first_MiB"] = kept_first / (1 << 20);
  state.counters["kept_after_second_MiB"] = kept_second / (1 << 20);
  state.counters["kept_per_connection_bytes"] = connections > 0 ? kept_first / connections : 0;
}
BENCHMARK(BM_BurstsOfConnectionsReuseMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vivodareze::http

BENCHMARK_MAIN();
