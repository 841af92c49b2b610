// "/metrics", "/metrics.json" and the profiling pages.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>

#include "platform/prom/metric.h"
#include "platform/prom/text.h"
#include "services/server/handlers.h"
#include "services/server/cmdline.h"
#include "services/server/server.h"

namespace vivodareze::services::server {
namespace {

using namespace std::chrono_literals;

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A temporary file made with mkstemp; the file goes when this does.
struct TempFile {
  std::string path;
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  TempFile(TempFile&& other) noexcept : path(std::exchange(other.path, std::string())) {}
  ~TempFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

Result<TempFile> PrivateTempFile(std::string_view prefix) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  // Appended to the path's string rather than joined as a temporary string:
  // g++ 12 at -O2 misreads the move of a short temporary into a path as an
  // out-of-bounds copy (-Warray-bounds).
  std::string pattern = (dir / prefix).string();
  pattern += "XXXXXX";
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) return Failure(MakeError<SystemError>(errno));
  ::close(fd);
  TempFile file;
  file.path = std::move(pattern);
  return file;
}

// The CPU profiler of gperftools, loaded when the library is installed. It is
// looked up at run time rather than linked, so that builds with sanitizers
// (whose allocators clash with tcmalloc) keep working.
struct CPUProfiler {
  int (*start)(const char*) = nullptr;
  void (*stop)() = nullptr;

  static const CPUProfiler& Get() {
    static const CPUProfiler profiler = [] {
      CPUProfiler p;
      void* lib = dlopen("libprofiler.so.0", RTLD_NOW | RTLD_GLOBAL);
      if (lib == nullptr) lib = dlopen("libprofiler.so", RTLD_NOW | RTLD_GLOBAL);
      if (lib == nullptr) return p;
      p.start = reinterpret_cast<int (*)(const char*)>(dlsym(lib, "ProfilerStart"));
      p.stop = reinterpret_cast<void (*)()>(dlsym(lib, "ProfilerStop"));
      if (p.start == nullptr || p.stop == nullptr) p = CPUProfiler();
      return p;
    }();
    return profiler;
  }
  bool available() const { return start != nullptr; }
};

// The heap profile of tcmalloc's heap profiler, when this process runs it.
std::optional<std::string> HeapProfile() {
  auto running = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "IsHeapProfilerRunning"));
  auto get = reinterpret_cast<char* (*)()>(dlsym(RTLD_DEFAULT, "GetHeapProfile"));
  if (running == nullptr || get == nullptr || running() == 0) return std::nullopt;
  char* text = get();
  if (text == nullptr) return std::nullopt;
  std::string out(text);
  std::free(text);
  return out;
}

void Cmdline(http::ResponseWriter& w) {
  std::string cmdline = ReadWholeFile("/proc/self/cmdline");
  if (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
  // Tokens and passwords may be given as flags.
  cmdline = RedactSecretFlags(cmdline);
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Write(cmdline);
}

// Resolves the program addresses in the query ("0x4a5b+0x4c00") to symbols.
void Symbol(http::ResponseWriter& w, const http::Request& r) {
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  std::string out = "num_symbols: 1\n";
  std::string_view query = r.raw_query;
  while (!query.empty()) {
    size_t plus = query.find('+');
    std::string_view word = query.substr(0, plus);
    query = plus == std::string_view::npos ? std::string_view() : query.substr(plus + 1);
    if (word.starts_with("0x") || word.starts_with("0X")) word.remove_prefix(2);
    uintptr_t addr = 0;
    auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), addr, 16);
    if (ec != std::errc() || ptr != word.data() + word.size()) continue;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(addr), &info) != 0 && info.dli_sname != nullptr) {
      out += fmt::format("{:#x} {}\n", addr, info.dli_sname);
    }
  }
  w.Write(out);
}

void CPUProfile(http::ResponseWriter& w, const http::Request& r) {
  static std::mutex running;  // one CPU profile at a time
  long seconds = 30;
  if (std::string s = r.Query("seconds"); !s.empty()) {
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), seconds);
    if (ec != std::errc() || seconds <= 0) seconds = 30;
  }
  if (std::chrono::seconds(seconds) > 3600s) {
    return http::WriteTextError(w, "profile duration exceeds server's WriteTimeout", 400);
  }
  const CPUProfiler& profiler = CPUProfiler::Get();
  if (!profiler.available()) {
    return http::WriteTextError(w, "Could not enable CPU profiling: the gperftools CPU profiler is not installed", 500);
  }
  std::unique_lock lock(running, std::try_to_lock);
  if (!lock.owns_lock()) return http::WriteTextError(w, "Could not enable CPU profiling: cpu profiling already in use", 500);
  // A fresh private file (mode 0600, a name nobody can guess or plant
  // beforehand) that the profiler reopens by name and that is removed after.
  auto file = PrivateTempFile("vivodareze-cpu-");
  if (!file) return http::WriteTextError(w, "Could not enable CPU profiling: " + file.error().Text(), 500);
  if (profiler.start(file->path.c_str()) == 0) {
    return http::WriteTextError(w, "Could not enable CPU profiling: cpu profiling already in use", 500);
  }
  TimerCase period(r.context.clock(), std::chrono::seconds(seconds));
  ContextCase gone(r.context);
  WaitAny({&period, &gone});
  profiler.stop();
  std::string profile = ReadWholeFile(file->path);
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.header().Set("Content-Type", "application/octet-stream");
  w.header().Set("Content-Disposition", "attachment; filename=\"profile\"");
  w.Write(profile);
}

void Index(http::ResponseWriter& w) {
  std::string rows;
  auto row = [&rows](const char* name, const char* what) {
    rows += fmt::format("<tr><td><a href=\"{0}\">{0}</a></td><td>{1}</td></tr>\n", name, what);
  };
  row("cmdline", "The command line of this process.");
  if (CPUProfiler::Get().available()) row("profile?seconds=30", "A CPU profile (gperftools format) over the given seconds.");
  row("symbol", "Program addresses in the query resolved to symbol names.");
  if (HeapProfile()) row("heap", "The heap profile of tcmalloc's heap profiler.");
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.Write("<html>\n<head><title>/debug/pprof/</title></head>\n<body>\n/debug/pprof/<br>\n<table>\n" + rows +
          "</table>\n</body>\n</html>\n");
}

}  // namespace

void Server::metrics(http::ResponseWriter& w, http::Request&, const http::Params&) const {
  std::string text = prom::WriteText(prom::DefaultRegistry().Gather());
  w.header().Set("Content-Type", std::string(prom::kTextContentType));
  w.WriteHeader(200);
  w.Write(text);
}

void Server::metricsJSON(http::ResponseWriter& w, http::Request&, const http::Params&) const {
  (void)sendJSONText(w, 200, prom::WriteJSON(prom::DefaultRegistry().Gather()));
}

void Server::pprof(http::ResponseWriter& w, http::Request& r, const http::Params& p) const {
  std::string name = p.ByName("path");
  if (!name.empty() && name.front() == '/') name.erase(0, 1);
  if (name == "cmdline") return Cmdline(w);
  if (name == "profile") return CPUProfile(w, r);
  if (name == "symbol") return Symbol(w, r);
  if (name == "trace") return http::WriteTextError(w, "execution traces are not available in this program", 501);
  if (name.empty()) return Index(w);
  if (name == "heap") {
    if (auto heap = HeapProfile()) {
      w.header().Set("Content-Type", "application/octet-stream");
      w.header().Set("Content-Disposition", "attachment; filename=\"heap\"");
      return w.Write(*heap);
    }
  }
  http::WriteTextError(w, "Unknown profile", 404);
}

}  // namespace vivodareze::services::server
