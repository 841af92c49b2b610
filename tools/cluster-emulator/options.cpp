/*
 * Turns the command line into ProgramOptions in two steps. ParseArgs looks at the text alone and
 * touches no file, while LoadFiles, called afterwards, opens the files that the flags named. Both
 * stop at the first problem and return an error that names the flag or the file, which the program
 * prints. Number ranges are checked here, through Count, before the values are narrowed to the
 * types of the options.
 */
#include "cluster-emulator/options.h"

#include <charconv>
#include <fstream>
#include <sstream>

namespace vivodareze::emulator {

const char kUsage[] =
    "usage: cluster-emulator [--agents=3] [--coordinators=2] [--dbservers=3] [--port=0]\n"
    "                        [--jwt-secret-file=F] [--root-password-file=F] [--endpoints-file=F]\n"
    "                        [--wal-keep=1000000] [--max-replication-factor=10] [--min-replication-factor=1]\n"
    "Starts an in-memory SorvelDB cluster on loopback ports and prints its endpoints as one JSON line.\n";

namespace {

// Both bounds are inclusive. std::from_chars takes no leading blanks or plus sign, reports an
// overflow through `ec`, and leaves `end` at the first character it did not use. So "5x" is
// refused because `end` stops short of the end, and "70000" as a port because it is above the
// maximum.
Result<int> Count(const std::string& flag, const std::string& value, int min, int max) {
  int v = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
  if (ec != std::errc() || end != value.data() + value.size() || v < min || v > max) {
    return Failure(Errorf("--{} must be a whole number from {} to {}, not \"{}\"", flag, min, max, value));
  }
  return v;
}

}  // namespace

Result<ProgramOptions> ParseArgs(const std::vector<std::string>& args) {
  ProgramOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      // Parsing goes on after the help flag, so a bad flag behind it is still an error.
      o.help = true;
      continue;
    }
    if (!arg.starts_with("--")) return Failure(Errorf("unexpected argument \"{}\"", arg));
    std::string name = arg.substr(2);
    std::string value;
    bool has_value = false;
    // Cuts at the first equals sign, so a value may contain others. "--name=" counts as having a
    // value, an empty one, and does not take the next argument.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    // Must match the branches below: a name missing here is refused before its branch is reached,
    // and a name without a branch would be accepted without effect. The check comes before the
    // value is fetched, so a mistyped flag is reported as unknown rather than as lacking a value.
    static const char* const kKnown[] = {"agents", "coordinators", "dbservers", "port", "jwt-secret-file",
                                         "root-password-file", "endpoints-file", "wal-keep",
                                         "max-replication-factor", "min-replication-factor"};
    if (std::find_if(std::begin(kKnown), std::end(kKnown), [&](const char* k) { return name == k; }) ==
        std::end(kKnown)) {
      return Failure(Errorf("unknown flag --{}", name));
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return Failure(Errorf("flag --{} needs a value", name));
      // Takes the next argument whatever it looks like and skips it in the loop. In "--port
      // --agents=1" the port gets "--agents=1", which Count then refuses.
      value = args[++i];
    }
    if (name == "agents") {
      auto v = Count(name, value, 1, 99);
      if (!v) return Failure(v.error());
      o.cluster.agents = *v;
    } else if (name == "coordinators") {
      auto v = Count(name, value, 1, 99);
      if (!v) return Failure(v.error());
      o.cluster.coordinators = *v;
    } else if (name == "dbservers") {
      auto v = Count(name, value, 1, 99);
      if (!v) return Failure(v.error());
      o.cluster.dbservers = *v;
    } else if (name == "port") {
      auto v = Count(name, value, 0, 65535);
      if (!v) return Failure(v.error());
      // The cast cannot lose anything, since Count has limited the value to 65535.
      o.cluster.port = static_cast<uint16_t>(*v);
    } else if (name == "jwt-secret-file") {
      o.cluster.jwt_secret_file = value;
    } else if (name == "root-password-file") {
      o.root_password_file = value;
    } else if (name == "endpoints-file") {
      o.endpoints_file = value;
    } else if (name == "wal-keep") {
      auto v = Count(name, value, 1, 1'000'000'000);
      if (!v) return Failure(v.error());
      o.cluster.data.wal_keep = static_cast<size_t>(*v);
    } else if (name == "max-replication-factor") {
      auto v = Count(name, value, 1, 1000);
      if (!v) return Failure(v.error());
      o.cluster.data.max_replication_factor = *v;
    } else if (name == "min-replication-factor") {
      auto v = Count(name, value, 1, 1000);
      if (!v) return Failure(v.error());
      o.cluster.data.min_replication_factor = *v;
    }
  }
  return o;
}

Result<void> LoadFiles(ProgramOptions& options) {
  if (!options.root_password_file.empty()) {
    std::ifstream in(options.root_password_file, std::ios::binary);
    if (!in) return Failure(Errorf("cannot read the root password file {}", options.root_password_file));
    std::stringstream ss;
    ss << in.rdbuf();
    std::string password = ss.str();
    // A file written by an editor ends with a line break that is no part of
    // the password.
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
    // Only line breaks are cut, so blanks at the end of the password are kept.
    options.cluster.root_password = password;
  }
  if (!options.cluster.jwt_secret_file.empty()) {
    // Opened only to see that it can be read; the content is not used here. The program calls this
    // before it starts the cluster, so a wrong path is reported under its own message.
    std::ifstream in(options.cluster.jwt_secret_file, std::ios::binary);
    if (!in) return Failure(Errorf("cannot read the JWT secret file {}", options.cluster.jwt_secret_file));
  }
  return Ok();
}

}  // namespace vivodareze::emulator
