/*
 * Checks the order in which the host identity is chosen, using made-up environments, id files and
 * interfaces, and then the real interface listing. Env turns plain data into the Sources that
 * GetHostIDFrom reads, so a case is one line of a table. The id files are real files in the test's
 * temporary directory, named by process id and removed at the end.
 */
#include "pkg/hostid/hostid.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

namespace vivodareze::hostid {
namespace {

struct Env {
  std::map<std::string, std::string> vars;
  std::string machine_id_path;
  std::vector<Interface> ifaces;
  Sources Make() const {
    Sources s;
    // The lambdas hold a pointer to this Env, so it must outlive the Sources made from it; the
    // table in the test does.
    s.getenv = [this](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    s.machine_id_path = machine_id_path;
    s.interfaces = [this] { return ifaces; };
    return s;
  }
};

TEST(HostID, TakesTheFirstSourceThatYieldsText) {
  std::string id_file = testing::TempDir() + "/vz_machine_id_" + std::to_string(::getpid());
  // The temporary stream closes at the end of the statement, so the text is on disk before it is
  // read.
  std::ofstream(id_file) << "  0123abcd\n";
  std::string empty_file = id_file + "_empty";
  std::ofstream(empty_file) << "\n";
  Interface lo{"lo", true, true, {"127.0.0.1"}};
  Interface down{"eth9", false, false, {"10.9.9.9"}};
  Interface noaddr{"eth1", true, false, {}};
  Interface eth{"eth0", true, false, {"192.168.1.5", "fe80::1"}};
  struct Case {
    const char* name;
    Env env;
    std::string want;
  } cases[] = {
      {"HOST wins", {{{"HOST", "h1"}, {"NODE_NAME", "n1"}}, id_file, {eth}}, "h1"},
      {"empty HOST skipped", {{{"HOST", ""}, {"NODE_NAME", "n1"}}, id_file, {eth}}, "n1"},
      {"machine id trimmed", {{}, id_file, {eth}}, "0123abcd"},
      {"empty machine id skipped", {{}, empty_file, {lo, down, noaddr, eth}}, "192.168.1.5"},
      {"missing machine id", {{}, "/nonexistent/machine-id", {lo, eth}}, "192.168.1.5"},
      {"only loopback", {{}, "/nonexistent/machine-id", {lo, down}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetHostIDFrom(c.env.Make()), c.want) << c.name;
  std::filesystem::remove(id_file);
  std::filesystem::remove(empty_file);
}

TEST(HostID, SystemInterfacesListLoopback) {
  bool found_loopback = false;
  for (const auto& i : SystemInterfaces()) found_loopback = found_loopback || i.loopback;
  // Relies on the machine that runs the test having a loopback interface.
  EXPECT_TRUE(found_loopback);
  (void)GetHostID();  // must not fail on this machine, whatever it answers
}

}  // namespace
}  // namespace vivodareze::hostid
