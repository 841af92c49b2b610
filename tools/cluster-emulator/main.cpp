// cluster-emulator: an in-memory SorvelDB cluster on loopback ports.
//
// Prints {"agents":[...],"coordinators":[...],"dbservers":[...]} (and the
// JWT secret when it made one) as one line, writes the same to
// --endpoints-file, and serves until SIGINT or SIGTERM (status 0).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "cluster-emulator/cluster.h"
#include "cluster-emulator/options.h"

using namespace vivodareze;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto options = emulator::ParseArgs(args);
  if (!options) {
    std::cerr << "cluster-emulator: " << options.error().Text() << "\n" << emulator::kUsage;
    return 1;
  }
  if (options->help) {
    std::cout << emulator::kUsage;
    return 0;
  }
  if (auto loaded = emulator::LoadFiles(*options); !loaded) {
    std::cerr << "cluster-emulator: " << loaded.error().Text() << "\n";
    return 1;
  }
  // Signals are taken by sigwait below; every thread started from here on
  // inherits the mask and never sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  auto cluster = emulator::Cluster::Start(options->cluster);
  if (!cluster) {
    std::cerr << "cluster-emulator: cannot start the cluster: " << cluster.error().Text() << "\n";
    return 1;
  }
  std::string line = (*cluster)->EndpointsJSON();
  if (!options->endpoints_file.empty()) {
    // The line may hold the JWT secret: the file is for its owner alone. It
    // appears whole (written aside, then renamed), so a script that waits
    // for the file never reads half a line.
    std::string text = line + "\n";
    std::string aside = options->endpoints_file + ".tmp";
    int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(aside.c_str(), options->endpoints_file.c_str()) == 0;
    if (!ok) {
      ::unlink(aside.c_str());
      std::cerr << "cluster-emulator: cannot write " << options->endpoints_file << "\n";
      return 1;
    }
  }
  std::cout << line << std::endl;
  int sig = 0;
  sigwait(&signals, &sig);
  (*cluster)->Stop();
  std::cerr << "cluster-emulator: stopped\n";
  return 0;
}
