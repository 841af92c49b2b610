/*
 * Tests the option functions directly and then the built program as a child process. The first two
 * tests compare parsed values, error texts and file handling. The others go through Child, which
 * starts the binary with its output on pipes, reads single lines from it and collects its exit
 * status. They check the endpoints line, the endpoints file, the end on a signal, and the status
 * and message of failed starts.
 */
#include "cluster-emulator/options.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "platform/json/value.h"

namespace vivodareze::emulator {
namespace {

TEST(ParseArgs, FlagsAndErrors) {
  // Mixes both spellings on purpose: the coordinators take their value from the next argument, the
  // others from behind the equals sign.
  auto o = ParseArgs({"--agents=1", "--coordinators", "4", "--dbservers=5", "--port=9000", "--jwt-secret-file=s",
                      "--root-password-file=p", "--endpoints-file=e", "--wal-keep=50", "--max-replication-factor=4"});
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(o->cluster.agents, 1);
  EXPECT_EQ(o->cluster.coordinators, 4);
  EXPECT_EQ(o->cluster.dbservers, 5);
  EXPECT_EQ(o->cluster.port, 9000);
  EXPECT_EQ(o->cluster.jwt_secret_file, "s");
  EXPECT_EQ(o->root_password_file, "p");
  EXPECT_EQ(o->endpoints_file, "e");
  EXPECT_EQ(o->cluster.data.wal_keep, 50u);
  EXPECT_EQ(o->cluster.data.max_replication_factor, 4);

  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--agent=3"}, "unknown flag --agent"},
      {{"--agents=0"}, "--agents must be a whole number from 1 to 99, not \"0\""},
      {{"--port=x"}, "--port must be a whole number from 0 to 65535, not \"x\""},
      {{"--port=70000"}, "--port must be a whole number from 0 to 65535, not \"70000\""},
      {{"--dbservers"}, "flag --dbservers needs a value"},
      {{"extra"}, "unexpected argument \"extra\""},
  };
  for (const auto& c : cases) {
    auto r = ParseArgs(c.args);
    ASSERT_FALSE(r) << c.error;
    // Compares the whole text, so a change of wording in ParseArgs or Count has to be made here
    // too.
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST(LoadFiles, ReadsThePasswordWithoutItsLineBreakAndRefusesMissingFiles) {
  std::string path = ::testing::TempDir() + "/emulator-root-password";
  // The temporary stream is closed at the end of this statement, so the content is in the file
  // before LoadFiles opens it.
  std::ofstream(path) << "s3cret\n";
  ProgramOptions o;
  o.root_password_file = path;
  ASSERT_TRUE(LoadFiles(o));
  EXPECT_EQ(o.cluster.root_password, "s3cret");
  o.root_password_file = path + ".missing";
  EXPECT_FALSE(LoadFiles(o));
  // Without this, the missing password file would fail first and the JWT secret file would not be
  // tested.
  o.root_password_file.clear();
  o.cluster.jwt_secret_file = path + ".missing";
  EXPECT_FALSE(LoadFiles(o));
}

// The program, run as a child process with its output on pipes.
struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;

  // Forks and replaces the child with the emulator binary. If the binary cannot be executed, the
  // child exits with 127, which Wait returns like any other status.
  static Child Run(std::vector<std::string> args) {
    // Index 0 is the reading end of a pipe and 1 the writing end. The parent closes its writing
    // ends below; otherwise a read would not see the end of the stream after the child has gone.
    int out[2], err[2];
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
    Child c;
    c.pid = ::fork();
    if (c.pid == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      std::vector<char*> argv;
      std::string binary = VZ_CLUSTER_EMULATOR_BINARY;
      argv.push_back(binary.data());
      for (auto& a : args) argv.push_back(a.data());
      // execv finds the end of the argument list by this null pointer. The other entries point
      // into `binary` and `args`, which must stay unchanged until the call.
      argv.push_back(nullptr);
      ::execv(binary.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    c.out = out[0];
    c.err = err[0];
    return c;
  }

  // Reads a stream until a line ends or it closes (bounded).
  static std::string ReadLine(int fd) {
    // Reads byte by byte so that nothing behind the line break is taken from the pipe and a later
    // call starts at the next line.
    std::string s;
    char ch;
    while (s.find('\n') == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      // Waits up to 60 seconds for each byte. On a timeout or an error the caller gets what has
      // arrived so far, possibly an empty string.
      if (::poll(&p, 1, 60000) <= 0) break;
      if (::read(fd, &ch, 1) != 1) break;
      s += ch;
    }
    return s;
  }

  // Polls for the exit of the child for about 60 seconds, 6000 times 10 ms, then kills it and
  // returns -1, so a hanging program fails the test instead of blocking it. A child ended by a
  // signal gives 128 plus its number: 143 for SIGTERM, which differs from the 0 of an orderly
  // stop.
  int Wait() {
    int status = 0;
    for (int i = 0; i < 6000; ++i) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        ::close(out);
        ::close(err);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      ::usleep(10000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
};

TEST(Program, PrintsItsEndpointsAndStopsCleanlyOnInterrupt) {
  std::string file = ::testing::TempDir() + "/emulator-endpoints.json";
  // Removes what an earlier run may have left, so the comparison below cannot read an old file.
  std::remove(file.c_str());
  Child c = Child::Run({"--agents=1", "--coordinators=1", "--dbservers=2", "--endpoints-file=" + file});
  // Also serves as the synchronization: the program blocks its signals and writes the endpoints
  // file before it prints this line. After it, the file is complete and an interrupt is taken by
  // the program's own wait.
  std::string line = Child::ReadLine(c.out);
  auto v = json::Parse(line);
  ASSERT_TRUE(v) << line << Child::ReadLine(c.err);
  EXPECT_EQ(v->Find("agents")->items().size(), 1u);
  EXPECT_EQ(v->Find("dbservers")->items().size(), 2u);
  EXPECT_TRUE(v->Find("coordinators")->items()[0].string().starts_with("http://127.0.0.1:"));
  EXPECT_FALSE(v->Find("jwtSecret")->string().empty());
  std::ifstream in(file);
  std::string written;
  std::getline(in, written);
  // std::getline drops the line break that the line read from the pipe still has.
  EXPECT_EQ(written + "\n", line);
  ::kill(c.pid, SIGINT);
  EXPECT_EQ(c.Wait(), 0);

  Child t = Child::Run({"--agents=1", "--coordinators=1", "--dbservers=1"});
  ASSERT_TRUE(json::Valid(Child::ReadLine(t.out)));
  ::kill(t.pid, SIGTERM);
  EXPECT_EQ(t.Wait(), 0);
}

TEST(Program, BadFlagsFilesAndBusyPortsEndWithStatusOne) {
  // A port that is taken.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the system picks a free one at bind; getsockname reads it back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string busy = std::to_string(ntohs(addr.sin_port));

  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--nodes=3"}, "unknown flag --nodes"},
      {{"--jwt-secret-file=/nonexistent/secret"}, "cannot read the JWT secret file"},
      {{"--root-password-file=/nonexistent/pw"}, "cannot read the root password file"},
      {{"--port=" + busy, "--agents=1", "--coordinators=1", "--dbservers=1"}, "cannot start the cluster"},
  };
  for (const auto& cs : cases) {
    Child c = Child::Run(cs.args);
    // The message is the first line on standard error; for an unknown flag the usage text follows
    // it.
    std::string err = Child::ReadLine(c.err);
    EXPECT_NE(err.find(cs.says), std::string::npos) << err;
    EXPECT_EQ(c.Wait(), 1) << cs.says;
  }
  ::close(fd);
}

}  // namespace
}  // namespace vivodareze::emulator
