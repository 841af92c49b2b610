/*
 * Writes the program's reference documentation into a directory it creates itself. The command
 * passes the root of the command tree and the flag values to cmdDocsRun, which checks the path,
 * creates the directory and runs the command and metrics generators for one format. The first
 * failure stops the run and is returned with a message naming the directory.
 */
#include "cmd/vivodareze/docs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "cmd/vivodareze/commands.h"

namespace vivodareze::cmd::vivodareze {

namespace {

struct docsOptions {
  std::string directory;
  std::string outputFormat;
};

// Today in the local zone, as the Markdown pages end: "5-Jan-2027".
std::string Today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char month[8];
  std::strftime(month, sizeof month, "%b", &local);
  // tm_year counts from 1900, so 127 gives 2027. The day has no leading zero.
  return fmt::format("{}-{}-{}", local.tm_mday, month, local.tm_year + 1900);
}

}  // namespace

Result<void> WriteDocFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return Failure(Errorf("open {}: {}", path, std::strerror(errno)));
  out << content;
  out.close();
  // Checked after close, because buffered content may reach the disk only then and a full disk
  // would otherwise go unnoticed.
  if (!out) return Failure(Errorf("write {}: {}", path, std::strerror(errno)));
  return Ok();
}

Result<void> cmdDocsRun(const cli::Command& root, const std::string& directory, const std::string& format) {
  if (directory.empty()) return Failure(New("--directory is required"));
  std::error_code ec;
  // exists follows links and is false for a dangling one, which is_symlink catches. With ec
  // neither call throws; if they cannot tell, mkdir reports the problem.
  if (std::filesystem::exists(directory, ec) || std::filesystem::is_symlink(directory, ec)) {
    return Failure(Errorf("the directory or file \"{}\" already exists. It should not exist", directory));
  }
  if (::mkdir(directory.c_str(), 0777) != 0) {
    return Failure(WithMessage(Errorf("mkdir {}: {}", directory, std::strerror(errno)),
                               fmt::format("can not create directory \"{}\"", directory)));
  }
  if (format == "yaml") {
    // A failure leaves the directory and the files written so far, so it must be removed before
    // another run is accepted.
    if (auto r = GenYamlTree(root, directory); !r) {
      return Failure(WithMessage(r.error(), fmt::format("can not generate yaml documentation in the directory \"{}\"",
                                                        directory)));
    }
    if (auto r = genYAMLMetricsDocs(directory); !r) {
      return Failure(WithMessage(
          r.error(), fmt::format("can not generate yaml documentation for metrics in the directory \"{}\"", directory)));
    }
    return Ok();
  }
  if (auto r = GenMarkdownTree(root, directory, Today()); !r) {
    return Failure(WithMessage(
        r.error(), fmt::format("can not generate markdown documentation in the directory \"{}\"", directory)));
  }
  if (auto r = genMarkdownMetricsDocs(directory); !r) {
    return Failure(WithMessage(
        r.error(), fmt::format("can not generate markdown documentation for metrics in the directory \"{}\"", directory)));
  }
  return Ok();
}

void AddDocsCommand(Program& p) {
  // The flags write into it through pointers, and the run callback keeps it alive.
  auto o = std::make_shared<docsOptions>();
  cli::FlagSet& flags = p.root->PersistentFlags();
  flags.String("directory", &o->directory, "", "Create directory with documentation in a given path");
  flags.String("format", &o->outputFormat, "markdown", "Output format (yaml, markdown)");
  cli::Command& docs = p.root->AddCommand("docs", "Generate documentation for sorvelsync commands and arguments");
  docs.SetRun([o](cli::Command& cmd, const std::vector<std::string>&) {
    // The root and not `docs` itself, so that the whole tree is documented.
    return cmdDocsRun(cmd.Root(), o->directory, o->outputFormat);
  });
}

}  // namespace vivodareze::cmd::vivodareze
