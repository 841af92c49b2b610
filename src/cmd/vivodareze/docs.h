// `docs`: the program's reference in a new directory, one file per command of
// the tree and a reference of every registered metric, in Markdown or YAML.
// Flag defaults appear as the help shows them, so a secret's value (a
// default hidden from the help) never reaches a file.
#pragma once

#include <string>

#include "pkg/cmd/cli/command.h"
#include "platform/runtime/error.h"

namespace vivodareze::cmd::vivodareze {

// The run of `docs`: refuses an empty path ("--directory is required") and a
// path where anything exists, creates the directory (its parent must
// exist), then writes the command reference of the tree below root and the
// metrics reference. YAML only when format is exactly "yaml".
Result<void> cmdDocsRun(const cli::Command& root, const std::string& directory, const std::string& format);

// "metrics.yaml" and "metrics.md" in the directory.
Result<void> genYAMLMetricsDocs(const std::string& directory);
Result<void> genMarkdownMetricsDocs(const std::string& directory);

// One file per available command (hidden commands and `help` left out),
// named by the command's path with "_" for blanks, children before their
// parent; the first failure ends the walk. date closes every Markdown page
// ("15-Dec-2026").
Result<void> GenMarkdownTree(const cli::Command& root, const std::string& directory, const std::string& date);
Result<void> GenYamlTree(const cli::Command& root, const std::string& directory);

// Writes (creates or truncates) a file of the reference.
Result<void> WriteDocFile(const std::string& path, const std::string& content);

}  // namespace vivodareze::cmd::vivodareze
