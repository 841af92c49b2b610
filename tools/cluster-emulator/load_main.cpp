// cluster-emulator-load: keeps a cluster's collections busy with document
// inserts, replaces and removes at a given rate, and prints its rate, the
// first error and, at the end, a JSON summary. Status 0 when every document
// was written, 2 when some failed, 1 when the load could not start.
//
//   cluster-emulator-load --endpoints=http://127.0.0.1:8530 --collections=a,b
//       [--database=_system] [--rate=1000] [--duration=60] [--batch=100]
//       [--document-bytes=100] [--jwt-secret-file=F | --root-password-file=F]
//       [--key-prefix=load-] [--no-create]
#include <signal.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "cluster-emulator/load.h"
#include "pkg/jwt/jwt.h"
#include "platform/json/writer.h"
#include "platform/base64/base64.h"

using namespace vivodareze;

namespace {

// Drops empty items: "a,,b," gives a and b, and "," gives an empty list, which main refuses later.
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string item; std::getline(ss, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// Line breaks at the end are cut in both modes. With trim_all, other trailing white space goes
// too, which suits a token; a password keeps its trailing blanks, since they may belong to it.
Result<std::string> ReadFile(const std::string& path, bool trim_all) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failure(Errorf("cannot read {}", path));
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || (trim_all && std::isspace(static_cast<unsigned char>(s.back()))))) {
    s.pop_back();
  }
  return s;
}

const char kUsage[] =
    "usage: cluster-emulator-load --endpoints=URL[,URL] --collections=NAME[,NAME] [--database=_system]\n"
    "       [--rate=1000] [--duration=SECONDS] [--batch=100] [--document-bytes=100]\n"
    "       [--jwt-secret-file=F | --root-password-file=F] [--key-prefix=load-] [--no-create]\n"
    "Status: 0 when every document was written, 2 when some failed, 1 when the load could not start.\n";

}  // namespace

// Parses the flags, builds the authorization header, sets up signal handling and runs the load on
// this thread. Progress and errors go to standard error and the summary to standard output, so a
// script can read the summary alone.
int main(int argc, char** argv) {
  emulator::LoadOptions o;
  std::string jwt_file, password_file;
  bool password_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--no-create") {
      o.create = false;
      continue;
    }
    // Splits at the first equals sign, so a value may contain more of them: "--key-prefix=a=b"
    // sets "a=b". A flag given twice keeps its last value.
    size_t eq = arg.find('=');
    if (!arg.starts_with("--") || eq == std::string::npos) {
      std::cerr << "cluster-emulator-load: expected --name=value, got \"" << arg << "\"\n" << kUsage;
      return 1;
    }
    std::string name = arg.substr(2, eq - 2), value = arg.substr(eq + 1);
    // std::stod and std::stoi throw when the text does not start with a number or the number is
    // out of range; the handler below turns both into one message.
    try {
      if (name == "endpoints") {
        o.endpoints = Split(value);
      } else if (name == "collections") {
        o.collections = Split(value);
      } else if (name == "database") {
        o.database = value;
      } else if (name == "rate") {
        o.rate = std::stod(value);
      } else if (name == "duration") {
        // Read as a floating-point number, so 0.5 means half a second.
        o.duration = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(std::stod(value)));
      } else if (name == "batch") {
        o.batch = std::stoi(value);
      } else if (name == "document-bytes") {
        o.document_bytes = std::stoi(value);
      } else if (name == "key-prefix") {
        o.key_prefix = value;
      } else if (name == "jwt-secret-file") {
        jwt_file = value;
      } else if (name == "root-password-file") {
        password_file = value;
        password_given = true;
      } else {
        std::cerr << "cluster-emulator-load: unknown flag --" << name << "\n" << kUsage;
        return 1;
      }
    } catch (...) {
      std::cerr << "cluster-emulator-load: --" << name << " needs a number, not \"" << value << "\"\n";
      return 1;
    }
  }
  if (o.endpoints.empty() || o.collections.empty()) {
    std::cerr << "cluster-emulator-load: --endpoints and --collections are needed\n" << kUsage;
    return 1;
  }
  // The JWT secret takes precedence: when both files are named, the password file is not read.
  if (!jwt_file.empty()) {
    auto secret = ReadFile(jwt_file, true);
    if (!secret) {
      std::cerr << "cluster-emulator-load: " << secret.error().Text() << "\n";
      return 1;
    }
    auto header = jwt::CreateSorveldJwtAuthorizationHeader(*secret);
    if (!header) {
      std::cerr << "cluster-emulator-load: " << header.error().Text() << "\n";
      return 1;
    }
    o.authorization = *header;
  } else {
    std::string password;
    if (password_given) {
      auto p = ReadFile(password_file, false);
      if (!p) {
        std::cerr << "cluster-emulator-load: " << p.error().Text() << "\n";
        return 1;
      }
      password = *p;
    }
    // Basic authentication encodes "user:password" in base64. Without a password file, the part
    // after the colon is empty.
    o.authorization = "Basic " + base64::Encode("root:" + password);
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Must come before any thread is started, because threads inherit the mask. A thread that did
  // not block these signals could receive one and end the process before the summary is printed.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  auto cc = WithCancel(Context::Background());
  // Turns SIGINT or SIGTERM into a cancelled context. RunLoad then leaves its loop and returns its
  // statistics as usual, so an interrupted load still prints its summary.
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    cc.cancel();
  });
  bool error_shown = false;
  // Prints the first error once, either with a progress report or after the run. The call after
  // the run covers loads that end before their first report. RunLoad calls back on this thread, so
  // the flag needs no lock.
  auto show_first_error = [&](const emulator::LoadStats& s) {
    if (error_shown || s.first_error.empty()) return;
    std::cerr << "cluster-emulator-load: first error: " << s.first_error << "\n";
    error_shown = true;
  };
  auto stats = emulator::RunLoad(cc.ctx, o, [&](const emulator::LoadStats& s) {
    std::cerr << fmt::format("{:.0f} documents/s ({} inserted, {} replaced, {} removed, {} failed)\n", s.rate(), s.inserted,
                             s.replaced, s.removed, s.failed);
    show_first_error(s);
  });
  // Wake the signal waiter so it can be joined.
  ::kill(::getpid(), SIGTERM);
  // The signal sent above is blocked in this process, so it does not end it: the waiter takes it
  // or, when an earlier signal already woke the waiter, it stays pending. The join must come
  // before the returns below, since destroying a joinable std::thread terminates the program.
  waiter.join();
  // RunLoad fails only before its first batch; errors during the load are part of the statistics.
  if (!stats) {
    std::cerr << "cluster-emulator-load: " << stats.error().Text() << "\n";
    return 1;
  }
  show_first_error(*stats);
  json::Writer summary;
  summary.BeginObject();
  // The first entry spells out the pair type, from which the loop deduces the type of the whole
  // list; the entries after it are converted to it.
  for (auto [name, count] : {std::pair<const char*, uint64_t>{"inserted", stats->inserted},
                             {"replaced", stats->replaced},
                             {"removed", stats->removed},
                             {"failed", stats->failed},
                             {"failedRequests", stats->failed_requests}}) {
    summary.Key(name);
    summary.Uint(count);
  }
  // The key is left out when nothing went wrong, so its presence alone tells a reader of the
  // summary that there was an error.
  if (!stats->first_error.empty()) {
    summary.Key("firstError");
    summary.String(stats->first_error);
  }
  summary.Key("seconds");
  (void)summary.Raw(fmt::format("{:.3f}", stats->seconds));
  summary.Key("documentsPerSecond");
  (void)summary.Raw(fmt::format("{:.1f}", stats->rate()));
  summary.EndObject();
  std::cout << summary.Take() << std::endl;
  // Stopping the load by a signal does not change the status: it is 0 as long as no document
  // failed.
  return stats->failed == 0 ? 0 : 2;
}
