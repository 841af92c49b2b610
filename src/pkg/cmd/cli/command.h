// The command tree: nested commands with their own and inherited (persistent)
// flags, a pre-run step inherited from the nearest ancestor that has one, and
// generated usage texts. Parsing is CLI11's; it stays inside command.cpp.
//
// A command is built once at start-up:
//
//   auto& get = root.AddCommand("get", "");
//   auto& status = get.AddCommand("status", "Show synchronization status");
//   status.Flags().Bool("verbose", &verbose, false, "Show more");
//   status.SetRun([&](cli::Command& cmd, const std::vector<std::string>& args) -> Result<void> { ... });
//
// Flags are bound to variables that must outlive the tree. The environment
// rule runs in the root's pre-run, after parsing, so no flag is "required"
// in the parser: a run checks its own flags.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/cmd/cli/flags.h"
#include "platform/runtime/error.h"

namespace vivodareze::cmd::cli {

class Command {
 public:
  using RunFunc = std::function<Result<void>(Command& cmd, const std::vector<std::string>& args)>;

  Command(std::string use, std::string short_description, std::string long_description = "");
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Adds a child and returns it; the parent owns it.
  Command& AddCommand(std::string use, std::string short_description, std::string long_description = "");
  Command& AddCommand(std::unique_ptr<Command> child);

  // The command's work. A command without a run of its own is a group; the
  // framework refuses it unless an ancestor handles it (see SetGroupRun).
  void SetRun(RunFunc run) { run_ = std::move(run); }
  // The run of every command below (and including) this one that has no run
  // of its own; the root uses it to show the usage of group commands.
  void SetGroupRun(RunFunc run) { group_run_ = std::move(run); }
  // Runs before the selected command's run, for this command and every
  // descendant (the nearest ancestor's pre-run wins).
  void SetPersistentPreRun(RunFunc pre_run) { persistent_pre_run_ = std::move(pre_run); }
  // Wraps the run: `wrapper(next)` becomes the run. Used by the run commands
  // to release what they hold when their run returns.
  void WrapRun(const std::function<RunFunc(RunFunc)>& wrapper) { run_ = wrapper(std::move(run_)); }
  void SetHidden(bool hidden) { hidden_ = hidden; }
  // Text shown after the flags in the help of this command and of every
  // descendant (the nearest ancestor's text wins).
  void SetHelpFooter(std::string text) { help_footer_ = std::move(text); }
  // The arguments the usage line names after the command ("[command]").
  void SetArgsUsage(std::string text) { args_usage_ = std::move(text); }
  // The framework's own commands (help, completion) run without the
  // pre-run, as --help does: they need neither the environment nor logging.
  void SkipPreRun() { skip_pre_run_ = true; }

  // Flags of this command only.
  FlagSet& Flags() { return flags_; }
  // Flags of this command that every descendant accepts too.
  FlagSet& PersistentFlags() { return persistent_flags_; }
  // Local and persistent flags of this command.
  std::vector<Flag*> LocalFlags() const;
  // Persistent flags of the ancestors.
  std::vector<Flag*> InheritedFlags() const;
  // Everything this command accepts: local, then inherited.
  std::vector<Flag*> AllFlags() const;

  const std::string& Name() const { return use_; }
  const std::string& Short() const { return short_; }
  const std::string& Long() const { return long_; }
  bool Hidden() const { return hidden_; }
  bool Runnable() const { return static_cast<bool>(run_); }
  Command* Parent() const { return parent_; }
  // The children, sorted by name.
  std::vector<Command*> Commands() const;
  // The child with that name, or null.
  Command* Find(std::string_view name) const;
  // The names from the root down, joined by blanks ("vivodareze run master").
  std::string CommandPath() const;
  // "vivodareze run master [flags]" for a command with a run.
  std::string UseLine() const;
  // The usage text: usage lines, sub-commands, flags and inherited flags.
  std::string UsageString() const;
  // What --help and the help command print: the long (or short)
  // description, a blank line and the usage text.
  std::string HelpString() const;
  // The top of the tree.
  const Command& Root() const;

  // Parses the arguments (without the program name), runs the pre-run and
  // the selected command's run. An error (of the command line or of a run)
  // is written on standard error as "Error: <text>" and returned; an error
  // of the command line names the help to read. A root with sub-commands
  // gets the commands `help` and `completion` on its first execution.
  //
  // "--name=" is an empty value for the flag, never a request for the next
  // word: "--log.file= version" runs `version` without a log file.
  Result<void> Execute(const std::vector<std::string>& args);

 private:
  RunFunc EffectivePreRun() const;
  RunFunc EffectiveGroupRun() const;
  std::string HelpFooter() const;
  void AddFrameworkCommands();

  std::string use_, short_, long_, help_footer_, args_usage_;
  bool hidden_ = false;
  bool skip_pre_run_ = false;
  bool framework_commands_added_ = false;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  FlagSet flags_;
  FlagSet persistent_flags_;
  RunFunc run_, group_run_, persistent_pre_run_;
};

// Formats flags as the usage text lists them (one line each).
std::string FlagUsages(const std::vector<Flag*>& flags);

// An error of the command line as one line that points to the help of the
// command it concerns: "<text> (see '<command path> --help')".
Error CommandLineError(const Command& at, const Error& err);

// `word` names no sub-command of `parent`: the error names both, suggests
// the closest sub-command when one is close, and points to the help.
Error UnknownCommandError(const Command& parent, std::string_view word);

}  // namespace vivodareze::cmd::cli
