#include "pkg/cmd/cli/command.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

namespace vivodareze::cli {

Command::Command(std::string use, std::string short_description, std::string long_description)
    : use_(std::move(use)), short_(std::move(short_description)), long_(std::move(long_description)) {}

Command::~Command() = default;

Command& Command::AddCommand(std::string use, std::string short_description, std::string long_description) {
  return AddCommand(std::make_unique<Command>(std::move(use), std::move(short_description), std::move(long_description)));
}

Command& Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

Command* Command::Find(std::string_view name) const {
  for (const auto& c : children_) {
    if (c->Name() == name) return c.get();
  }
  return nullptr;
}

std::vector<Command*> Command::Commands() const {
  std::vector<Command*> out;
  for (const auto& c : children_) out.push_back(c.get());
  std::sort(out.begin(), out.end(), [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return out;
}

std::vector<Flag*> Command::LocalFlags() const {
  std::vector<Flag*> out = flags_.Flags();
  for (Flag* f : persistent_flags_.Flags()) out.push_back(f);
  return out;
}

std::vector<Flag*> Command::InheritedFlags() const {
  std::vector<Flag*> out;
  for (const Command* c = parent_; c != nullptr; c = c->parent_) {
    for (Flag* f : c->persistent_flags_.Flags()) out.push_back(f);
  }
  return out;
}

std::vector<Flag*> Command::AllFlags() const {
  std::vector<Flag*> out = LocalFlags();
  for (Flag* f : InheritedFlags()) out.push_back(f);
  return out;
}

std::string Command::CommandPath() const {
  if (parent_ == nullptr) return use_;
  return parent_->CommandPath() + " " + use_;
}

std::string Command::UseLine() const { return CommandPath() + " [flags]"; }

Command::RunFunc Command::EffectivePreRun() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->persistent_pre_run_) return c->persistent_pre_run_;
  }
  return nullptr;
}

Command::RunFunc Command::EffectiveGroupRun() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->group_run_) return c->group_run_;
  }
  return nullptr;
}

std::string FlagUsages(const std::vector<Flag*>& flags) {
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (const Flag* f : flags) {
    if (f->Hidden()) continue;
    std::string left = f->Shorthand().empty() ? "      --" + f->Name() : "  -" + f->Shorthand() + ", --" + f->Name();
    if (!f->IsBool()) left += " " + f->TypeName();
    std::string right = f->Usage();
    if (!f->DefaultText().empty()) right += " (default " + f->DefaultText() + ")";
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), std::move(right));
  }
  std::string out;
  for (const auto& [left, right] : lines) {
    out += left + std::string(width - left.size() + 3, ' ') + right + "\n";
  }
  return out;
}

std::string Command::UsageString() const {
  std::string out = "Usage:\n";
  bool has_children = !children_.empty();
  if (Runnable()) out += "  " + UseLine() + "\n";
  if (has_children) out += "  " + CommandPath() + " [command]\n";
  if (has_children) {
    out += "\nAvailable Commands:\n";
    size_t width = 0;
    for (const Command* c : Commands()) width = std::max(width, c->Name().size());
    for (const Command* c : Commands()) {
      if (c->Hidden()) continue;
      out += "  " + c->Name() + std::string(width - c->Name().size() + 3, ' ') + c->Short() + "\n";
    }
  }
  // The help flag belongs to the parser; it is listed with the command's own.
  Flag help("help", "bool", "help for " + use_, "", true, nullptr);
  help.SetShorthand("h");
  std::vector<Flag*> local{&help};
  for (Flag* f : LocalFlags()) local.push_back(f);
  out += "\nFlags:\n" + FlagUsages(local);
  std::vector<Flag*> inherited = InheritedFlags();
  if (std::any_of(inherited.begin(), inherited.end(), [](const Flag* f) { return !f->Hidden(); })) {
    out += "\nGlobal Flags:\n" + FlagUsages(inherited);
  }
  if (has_children) {
    out += "\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.\n";
  }
  return out;
}

namespace {

// The parser's view of one command.
struct Parsed {
  std::map<const CLI::App*, Command*> commands;
  std::map<const CLI::App*, std::vector<std::pair<CLI::Option*, Flag*>>> options;
  std::map<const CLI::App*, CLI::Option*> positionals;
};

void AddFlagOption(CLI::App& app, Flag* flag, Parsed& parsed) {
  std::string names = flag->Shorthand().empty() ? "--" + flag->Name() : "-" + flag->Shorthand() + ",--" + flag->Name();
  CLI::Option* opt;
  if (flag->IsBool()) {
    opt = app.add_flag(names);
  } else {
    opt = app.add_option(names)->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  }
  opt->description(flag->Usage());
  parsed.options[&app].emplace_back(opt, flag);
}

void Mirror(Command& cmd, CLI::App& app, Parsed& parsed) {
  parsed.commands[&app] = &cmd;
  app.fallthrough(true);
  for (Flag* f : cmd.LocalFlags()) AddFlagOption(app, f, parsed);
  std::vector<Command*> children = cmd.Commands();
  if (children.empty()) {
    // A command without sub-commands takes positional arguments; its run
    // decides whether it wants them.
    parsed.positionals[&app] = app.add_option("args")
                                   ->expected(0, CLI::detail::expected_max_vector_size)
                                   ->allow_extra_args(true)
                                   ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  }
  for (Command* child : children) {
    CLI::App* sub = app.add_subcommand(child->Name(), child->Short());
    Mirror(*child, *sub, parsed);
  }
}

// The deepest command the parser reached.
CLI::App* Deepest(CLI::App& app) {
  CLI::App* level = &app;
  while (true) {
    auto subs = level->get_subcommands();
    if (subs.empty()) return level;
    level = subs.front();
  }
}

// Names what the parser could not place: a flag or a word that is no command.
Error UnknownArgument(CLI::App& app, Parsed& parsed) {
  CLI::App* level = Deepest(app);
  std::vector<std::string> rest = app.remaining();
  for (CLI::App* sub = &app; sub != nullptr;) {
    auto subs = sub->get_subcommands();
    std::vector<std::string> more = sub->remaining();
    if (rest.empty()) rest = more;
    sub = subs.empty() ? nullptr : subs.front();
  }
  if (rest.empty()) return New("unexpected arguments");
  const std::string& first = rest.front();
  if (first.size() > 1 && first[0] == '-') {
    return Errorf("unknown flag: {}", first.substr(0, first.find('=')));
  }
  return Errorf("unknown command \"{}\" for \"{}\"", first, parsed.commands[level]->CommandPath());
}

Result<void> Report(Error err) {
  std::fprintf(stderr, "Error: %s\n", err.Text().c_str());
  std::fflush(stderr);
  return Failure(std::move(err));
}

}  // namespace

Result<void> Command::Execute(const std::vector<std::string>& args) {
  CLI::App app{short_, use_};
  app.set_help_flag();
  CLI::Option* help = app.add_flag("-h,--help");
  Parsed parsed;
  Mirror(*this, app, parsed);

  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ExtrasError&) {
    return Report(UnknownArgument(app, parsed));
  } catch (const CLI::ParseError& e) {
    return Report(New(e.what()));
  }

  // The selected command: follow the parsed sub-commands down.
  std::vector<CLI::App*> chain{&app};
  while (!chain.back()->get_subcommands().empty()) chain.push_back(chain.back()->get_subcommands().front());
  Command* selected = parsed.commands[chain.back()];

  for (CLI::App* level : chain) {
    for (auto& [opt, flag] : parsed.options[level]) {
      for (const std::string& value : opt->results()) {
        if (auto r = flag->Set(value); !r) return Report(r.error());
      }
    }
  }

  if (help->count() > 0) {
    std::string usage = selected->Long().empty() ? selected->Short() : selected->Long();
    if (!usage.empty()) usage += "\n\n";
    std::fputs((usage + selected->UsageString()).c_str(), stdout);
    std::fflush(stdout);
    return Ok();
  }

  std::vector<std::string> positional;
  if (auto it = parsed.positionals.find(chain.back()); it != parsed.positionals.end()) {
    positional = it->second->results();
  }

  if (RunFunc pre_run = selected->EffectivePreRun()) {
    if (auto r = pre_run(*selected, positional); !r) return Report(r.error());
  }
  RunFunc run = selected->run_ ? selected->run_ : selected->EffectiveGroupRun();
  if (!run) return Report(Errorf("{} is not a runnable command", selected->CommandPath()));
  if (auto r = run(*selected, positional); !r) return Report(r.error());
  return Ok();
}

}  // namespace vivodareze::cli
