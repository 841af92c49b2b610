#include "pkg/cmd/cli/command.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "pkg/cmd/cli/completion.h"
#include "pkg/cmd/cli/help.h"
#include "pkg/cmd/cli/suggest.h"

namespace vivodareze::cmd::cli {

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

std::string Command::UseLine() const {
  return CommandPath() + (args_usage_.empty() ? "" : " " + args_usage_) + " [flags]";
}

const Command& Command::Root() const {
  const Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

std::string Command::HelpFooter() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (!c->help_footer_.empty()) return c->help_footer_;
  }
  return {};
}

Command::RunFunc Command::EffectivePreRun() const {
  if (skip_pre_run_) return nullptr;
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
  if (std::string footer = HelpFooter(); !footer.empty()) out += "\n" + footer;
  if (has_children) {
    out += "\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.\n";
  }
  return out;
}

std::string Command::HelpString() const {
  std::string text = long_.empty() ? short_ : long_;
  if (!text.empty()) text += "\n\n";
  return text + UsageString();
}

Error CommandLineError(const Command& at, const Error& err) {
  return New(fmt::format("{} (see '{} --help')", err.Text(), at.CommandPath()));
}

Error UnknownCommandError(const Command& parent, std::string_view word) {
  std::vector<std::string> names;
  for (const Command* c : parent.Commands()) {
    if (!c->Hidden()) names.push_back(c->Name());
  }
  std::string text = fmt::format("unknown command \"{}\" for \"{}\"", word, parent.CommandPath());
  if (std::string closest = ClosestName(word, names); !closest.empty()) {
    text += fmt::format("; did you mean \"{}\"?", closest);
  }
  return CommandLineError(parent, New(text));
}

namespace {

// What "--name=" becomes before the parser sees it. The parser reads an empty
// value after "=" as no value at all and takes the next word instead
// ("--log.file= version" would log into a file named "version"); a value it
// cannot mistake keeps the word where it is, and the flag gets "" back.
constexpr std::string_view kEmptyValue = "\x1f(empty)\x1f";

std::vector<std::string> MarkEmptyValues(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  bool flags_ended = false;
  for (const std::string& arg : args) {
    if (arg == "--") flags_ended = true;
    bool empty_value = !flags_ended && arg.size() > 3 && arg.starts_with("--") && arg.back() == '=' &&
                       arg.find('=') == arg.size() - 1;
    out.push_back(empty_value ? arg + std::string(kEmptyValue) : arg);
  }
  return out;
}

std::string_view FlagValue(const std::string& parsed) {
  return parsed == kEmptyValue ? std::string_view() : std::string_view(parsed);
}

// The parser's view of the selected command.
struct Parsed {
  std::map<const CLI::App*, Command*> commands;
  std::vector<std::pair<CLI::Option*, Flag*>> options;
  CLI::Option* positionals = nullptr;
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
  parsed.options.emplace_back(opt, flag);
}

// The flag a word names ("--name", "--name=value", "-n"), or null.
Flag* FindFlag(const Command& cmd, std::string_view word) {
  bool long_form = word.starts_with("--");
  std::string_view name = word.substr(long_form ? 2 : 1);
  name = name.substr(0, name.find('='));
  for (Flag* f : cmd.AllFlags()) {
    if (long_form ? f->Name() == name : f->Shorthand() == name) return f;
  }
  return nullptr;
}

// The commands the words select, from the root down. Flags are passed over,
// with the next word when it is the flag's value: a flag that takes a value,
// or one this command does not know (it may be a flag of a command further
// down, "run --server.port 9000 standalone"). A word that names a
// sub-command of the command reached so far selects it. Under a command
// without sub-commands every other word is its argument, even one that names
// a command elsewhere ("help run standalone"); under a group it is an unknown
// command.
Result<std::vector<Command*>> SelectPath(Command& root, const std::vector<std::string>& args) {
  std::vector<Command*> path{&root};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--") break;
    if (word.size() > 1 && word[0] == '-') {
      if (word.find('=') != std::string::npos) continue;
      Flag* flag = FindFlag(*path.back(), word);
      bool help = word == "-h" || word == "--help";
      if ((flag == nullptr && !help) || (flag != nullptr && !flag->IsBool())) ++i;
      continue;
    }
    Command* current = path.back();
    if (current->Commands().empty()) break;
    Command* next = current->Find(word);
    if (next == nullptr) return Failure(UnknownCommandError(*current, word));
    path.push_back(next);
  }
  return path;
}

// The parser sees only the selected path: the command words in their order,
// and every flag the selected command accepts on the top level, so that a
// flag may stand anywhere on the line.
void Mirror(const std::vector<Command*>& path, CLI::App& root, Parsed& parsed) {
  for (Flag* f : path.back()->AllFlags()) AddFlagOption(root, f, parsed);
  CLI::App* app = &root;
  parsed.commands[app] = path.front();
  for (size_t depth = 1; depth < path.size(); ++depth) {
    app = app->add_subcommand(path[depth]->Name(), path[depth]->Short());
    app->fallthrough(true);
    parsed.commands[app] = path[depth];
  }
  if (path.back()->Commands().empty()) {
    // A command without sub-commands takes positional arguments; its run
    // decides whether it wants them.
    parsed.positionals = app->add_option("args")
                             ->expected(0, CLI::detail::expected_max_vector_size)
                             ->allow_extra_args(true)
                             ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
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

// The flag's name as the word on the command line gives it, without a value.
std::string FlagWord(std::string_view word) { return std::string(word.substr(0, word.find('='))); }

// Names what the parser could not place: a flag or a word that is no command.
Error UnknownArgument(CLI::App& app, Parsed& parsed) {
  CLI::App* level = Deepest(app);
  const Command& at = *parsed.commands[level];
  std::vector<std::string> rest = app.remaining();
  for (CLI::App* sub = &app; sub != nullptr;) {
    auto subs = sub->get_subcommands();
    std::vector<std::string> more = sub->remaining();
    if (rest.empty()) rest = more;
    sub = subs.empty() ? nullptr : subs.front();
  }
  if (rest.empty()) return CommandLineError(at, New("unexpected arguments"));
  const std::string& first = rest.front();
  if (first.size() > 1 && first[0] == '-') {
    return CommandLineError(at, Errorf("unknown flag: {}", FlagWord(first)));
  }
  return UnknownCommandError(at, first);
}

Result<void> Report(Error err) {
  std::fprintf(stderr, "Error: %s\n", err.Text().c_str());
  std::fflush(stderr);
  return Failure(std::move(err));
}

}  // namespace

void Command::AddFrameworkCommands() {
  if (framework_commands_added_ || parent_ != nullptr || children_.empty()) return;
  framework_commands_added_ = true;
  if (Find("help") == nullptr) AddCommand(NewHelpCommand());
  if (Find("completion") == nullptr) AddCommand(NewCompletionCommand(use_));
}

Result<void> Command::Execute(const std::vector<std::string>& args) {
  AddFrameworkCommands();
  CLI::App app{short_, use_};
  app.set_help_flag();
  CLI::Option* help = app.add_flag("-h,--help");
  std::vector<std::string> marked = MarkEmptyValues(args);
  auto path = SelectPath(*this, marked);
  if (!path) return Report(path.error());
  Parsed parsed;
  Mirror(*path, app, parsed);

  std::vector<std::string> reversed(marked.rbegin(), marked.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ExtrasError&) {
    return Report(UnknownArgument(app, parsed));
  } catch (const CLI::ArgumentMismatch&) {
    // The parser consumed the arguments up to the flag that ran out of
    // values: the one just before what is left.
    const Command& at = *parsed.commands[Deepest(app)];
    size_t index = marked.size() - std::min(marked.size(), reversed.size() + 1);
    return Report(CommandLineError(at, Errorf("flag needs an argument: {}", FlagWord(marked[index]))));
  } catch (const CLI::ParseError& e) {
    return Report(CommandLineError(*parsed.commands[Deepest(app)], New(e.what())));
  }

  // The selected command: follow the parsed sub-commands down.
  std::vector<CLI::App*> chain{&app};
  while (!chain.back()->get_subcommands().empty()) chain.push_back(chain.back()->get_subcommands().front());
  Command* selected = parsed.commands[chain.back()];

  for (auto& [opt, flag] : parsed.options) {
    for (const std::string& value : opt->results()) {
      if (auto r = flag->Set(FlagValue(value)); !r) return Report(CommandLineError(*selected, r.error()));
    }
  }

  if (help->count() > 0) {
    std::fputs(selected->HelpString().c_str(), stdout);
    std::fflush(stdout);
    return Ok();
  }

  std::vector<std::string> positional;
  if (parsed.positionals != nullptr) positional = parsed.positionals->results();

  if (RunFunc pre_run = selected->EffectivePreRun()) {
    if (auto r = pre_run(*selected, positional); !r) return Report(r.error());
  }
  RunFunc run = selected->run_ ? selected->run_ : selected->EffectiveGroupRun();
  if (!run) return Report(Errorf("{} is not a runnable command", selected->CommandPath()));
  if (auto r = run(*selected, positional); !r) return Report(r.error());
  return Ok();
}

}  // namespace vivodareze::cmd::cli
