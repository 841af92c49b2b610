// The process's standard metrics, read from /proc on each gathering.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/prom/metric.h"

namespace vivodareze::prom {
namespace {

// ok turns true only after the four numbers are filled, so a caller must test it before using
// them.
struct ProcStat {
  double cpu_seconds = 0;
  double start_time_seconds = 0;
  double virtual_bytes = 0;
  double resident_bytes = 0;
  bool ok = false;
};

// Looks for the btime line of /proc/stat, which gives the boot time in seconds since the epoch. A
// line with another key is skipped up to its newline; the result is 0 if no such line can be read.
double BootTimeSeconds() {
  std::ifstream in("/proc/stat");
  std::string key;
  double value;
  while (in >> key) {
    if (key == "btime" && in >> value) return value;
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

ProcStat ReadProcStat() {
  ProcStat st;
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks and parentheses; the fields follow the last ')'.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return st;
  // Steps over the ')' and the blank after it. If the text ends at the ')', substr throws, and
  // Collect catches that as it does a std::stod failure on a malformed field.
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string tok; fields >> tok;) f.push_back(tok);
  // Field 3 of the file is f[0]; utime is field 14, stime 15, starttime 22,
  // vsize 23, rss 24.
  if (f.size() < 22) return st;
  double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  st.cpu_seconds = (std::stod(f[11]) + std::stod(f[12])) / ticks;
  // starttime counts clock ticks since boot: at 100 ticks per second, 25000 of them put the start
  // 250 seconds after the boot time.
  st.start_time_seconds = BootTimeSeconds() + std::stod(f[19]) / ticks;
  st.virtual_bytes = std::stod(f[20]);
  st.resident_bytes = std::stod(f[21]) * page;
  st.ok = true;
  return st;
}

double OpenFds() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return 0;
  double n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;  // the directory handle itself
}

class ProcessCollector : public Collector {
 public:
  std::vector<std::string> Names() const override {
    return {"process_cpu_seconds_total",    "process_max_fds",          "process_open_fds",
            "process_resident_memory_bytes", "process_start_time_seconds", "process_virtual_memory_bytes"};
  }

  // Appends its families to out. The four taken from /proc/self/stat are left out together when
  // that read fails, while the two about file descriptors do not depend on it.
  void Collect(std::vector<MetricFamily>& out) const override {
    auto add = [&](const char* name, const char* help, MetricType type, double v) {
      Metric m;
      m.value = v;
      out.push_back({name, help, type, {m}});
    };
    ProcStat st;
    try {
      st = ReadProcStat();
    } catch (const std::exception&) {
      st.ok = false;  // an unreadable /proc yields no process metrics
    }
    if (st.ok) {
      add("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", MetricType::kCounter,
          st.cpu_seconds);
      add("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::kGauge, st.resident_bytes);
      add("process_start_time_seconds", "Start time of the process since unix epoch in seconds.", MetricType::kGauge,
          st.start_time_seconds);
      add("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::kGauge, st.virtual_bytes);
    }
    add("process_open_fds", "Number of open file descriptors.", MetricType::kGauge, OpenFds());
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
      // RLIM_INFINITY is a marker rather than a count, so an unlimited soft limit is reported as
      // -1.
      add("process_max_fds", "Maximum number of open file descriptors.", MetricType::kGauge,
          lim.rlim_cur == RLIM_INFINITY ? -1 : static_cast<double>(lim.rlim_cur));
    }
  }
};

}  // namespace

std::shared_ptr<Collector> NewProcessCollector() { return std::make_shared<ProcessCollector>(); }

}  // namespace vivodareze::prom
