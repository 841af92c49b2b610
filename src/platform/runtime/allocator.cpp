#include "platform/runtime/allocator.h"

#include <malloc.h>

#include <cstdlib>
#include <optional>

namespace vivodareze {
namespace {

// The settings the program makes for itself, with mallopt's parameter for
// each; 0 for the one only the environment can make.
struct Own {
  const char* name;
  int value;
  int parameter;
};
constexpr Own kOwn[] = {
    {"mmap_max", 0, M_MMAP_MAX},
    {"trim_threshold", 128 << 20, M_TRIM_THRESHOLD},
    {"arena_max", 2, M_ARENA_MAX},
    {"tcache_count", 0, 0},
};

// What SetUpAllocator answered: set once, before threads are started.
std::string& InForce() {
  static std::string* line = new std::string;
  return *line;
}

// The value `tunables` gives glibc.malloc.<name>; the last one counts, as
// for glibc.
std::optional<std::string_view> Tunable(std::string_view tunables, std::string_view name) {
  std::optional<std::string_view> value;
  while (!tunables.empty()) {
    const size_t colon = tunables.find(':');
    const std::string_view item = tunables.substr(0, colon);
    tunables = colon == std::string_view::npos ? std::string_view() : tunables.substr(colon + 1);
    const size_t eq = item.find('=');
    if (eq != std::string_view::npos && item.substr(0, eq) == "glibc.malloc." + std::string(name)) {
      value = item.substr(eq + 1);
    }
  }
  return value;
}

}  // namespace

std::vector<AllocatorSetting> AllocatorSettingsUnder(std::string_view tunables) {
  std::vector<AllocatorSetting> settings;
  for (const Own& own : kOwn) {
    if (const auto set = Tunable(tunables, own.name)) {
      settings.push_back({own.name, std::string(*set), AllocatorSetting::From::kEnvironment});
    } else if (own.parameter != 0) {
      settings.push_back({own.name, std::to_string(own.value), AllocatorSetting::From::kProgram});
    } else {
      settings.push_back({own.name, "default", AllocatorSetting::From::kDefault});
    }
  }
  return settings;
}

std::string SetUpAllocator() {
  const char* env = std::getenv("GLIBC_TUNABLES");
  std::string line;
  for (const AllocatorSetting& s : AllocatorSettingsUnder(env != nullptr ? env : "")) {
    std::string item = s.name + "=" + s.value;
    if (s.from == AllocatorSetting::From::kEnvironment) item += " (GLIBC_TUNABLES)";
    if (s.from == AllocatorSetting::From::kProgram) {
      for (const Own& own : kOwn) {
        // Refused (an allocator other than glibc's, as under a sanitizer):
        // glibc's default stands.
        if (s.name == own.name && mallopt(own.parameter, own.value) != 1) item = s.name + "=default (refused)";
      }
    }
    line += (line.empty() ? "" : ", ") + item;
  }
  InForce() = line;
  return line;
}

const std::string& AllocatorInForce() { return InForce(); }

}  // namespace vivodareze
