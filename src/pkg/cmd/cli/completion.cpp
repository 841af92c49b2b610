/*
 * Turns a command tree into completion scripts for bash, zsh and fish. The tree is first flattened
 * into a list of nodes, one for each visible command, keyed by its path. Each generator writes two
 * shell functions that look up the sub-commands or flags of a path, then a fixed driver that
 * derives the path from the words already typed and offers the matching list. The completion
 * command wraps the generators and prints the script for the tree it belongs to. The lists are
 * fixed when a script is generated, so it has to be generated again after commands or flags
 * change.
 */
#include "pkg/cmd/cli/completion.h"

#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vivodareze::cmd::cli {

namespace {

using Entry = std::pair<std::string, std::string>;  // word, description

// What can follow one command: its sub-commands and its flags.
struct Node {
  // Empty for the root; with "run" and its child "leaf" the paths are "run" and "run leaf". It is
  // the key that the generated functions compare with their first argument.
  std::string path;  // the command words after the program's name, joined by blanks
  std::vector<Entry> commands;
  std::vector<Entry> flags;
};

// Walks the tree depth first and adds a command before its children. A hidden command is left out
// together with everything below it, because the walk does not descend into it.
void Collect(const Command& cmd, const std::string& path, std::vector<Node>& out) {
  Node node{path, {}, {}};
  for (const Command* child : cmd.Commands()) {
    if (!child->Hidden()) node.commands.emplace_back(child->Name(), child->Short());
  }
  // Added by hand so that each command offers --help, ahead of the flags that were registered.
  node.flags.emplace_back("--help", "help for " + cmd.Name());
  // AllFlags also yields the persistent flags of the parents, so a leaf offers global flags such
  // as --log.level beside its own.
  for (const Flag* flag : cmd.AllFlags()) {
    if (!flag->Hidden()) node.flags.emplace_back("--" + flag->Name(), flag->Usage());
  }
  out.push_back(std::move(node));
  for (const Command* child : cmd.Commands()) {
    // The test for an empty path avoids a leading blank: below the root the path is "run", not "
    // run", which the driver's path would never equal.
    if (!child->Hidden()) Collect(*child, path.empty() ? child->Name() : path + " " + child->Name(), out);
  }
}

std::vector<Node> Nodes(const Command& root) {
  std::vector<Node> nodes;
  Collect(root, "", nodes);
  return nodes;
}

// The program's name as a shell function name.
std::string FunctionName(const Command& root) {
  // Characters outside ASCII letters, digits and the underscore become underscores: "my-prog"
  // gives "_my_prog". The leading underscore also keeps a name that starts with a digit usable.
  std::string name = "_";
  for (char c : root.Name()) {
    bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    name.push_back(word ? c : '_');
  }
  return name;
}

// 'text' for bash and zsh: nothing inside single quotes is special but the
// quote itself.
std::string PosixQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quoted part, adds an escaped quote and opens a new part: it's becomes
      // 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// 'text' for fish, where the backslash escapes inside single quotes too.
std::string FishQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // A quote becomes \' and a backslash becomes \\, both still inside the same pair of quotes.
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "'";
}

// A case statement over the command paths: for each, the words that
// `field` picks, formatted by `item`.
std::string PosixCases(const std::vector<Node>& nodes, const std::function<const std::vector<Entry>&(const Node&)>& field,
                       const std::function<std::string(const Entry&)>& item, const std::string& assign) {
  std::string out = "    case \"$1\" in\n";
  for (const Node& node : nodes) {
    std::string items;
    for (const Entry& e : field(node)) items += (items.empty() ? "" : " ") + item(e);
    // Writes one branch, for example 'run') _vz_words=('leaf') ;; for the command words. A leaf
    // gets an empty list, which clears what an earlier call left in the array. The items go in as
    // an argument, so braces in a description are not read as format fields.
    out += fmt::format("        {}) {}({}) ;;\n", PosixQuoted(node.path), assign, items);
  }
  // The fallback branch empties the array for a path that the tree does not know.
  out += fmt::format("        *) {}() ;;\n    esac\n", assign);
  return out;
}

// These two pick the list for PosixCases and the fish generator. They return references into the
// node, so the nodes have to outlive the result.
const std::vector<Entry>& Commands(const Node& n) { return n.commands; }
const std::vector<Entry>& Flags(const Node& n) { return n.flags; }

}  // namespace

std::string BashCompletion(const Command& root) {
  std::vector<Node> nodes = Nodes(root);
  std::string fn = FunctionName(root);
  // Bash gets the words alone, without descriptions, because compgen treats its whole list as
  // candidates.
  auto word = [](const Entry& e) { return PosixQuoted(e.first); };
  std::string out = fmt::format("# bash completion for {0}; load it with: source <({0} completion bash)\n\n", root.Name());
  out += fn + "_commands() {\n" + PosixCases(nodes, Commands, word, "_vz_words=") + "}\n\n";
  out += fn + "_flags() {\n" + PosixCases(nodes, Flags, word, "_vz_words=") + "}\n\n";
  // Doubled braces are fmt escapes for single ones; {0} is the function name and {1} the program.
  // The helpers fill the driver's local _vz_words, which bash lets called functions see. For "prog
  // --log.level warn run", the first two words match no command of the root and are passed over,
  // so the path is "run". A leading "help" is skipped too, so that "prog help run" completes below
  // run.
  out += fmt::format(R"({0}() {{
    local cur="${{COMP_WORDS[COMP_CWORD]}}" path="" help="" word sub i
    local -a _vz_words
    # The command path typed so far; flags and their values are skipped.
    for ((i = 1; i < COMP_CWORD; i++)); do
        word="${{COMP_WORDS[i]}}"
        if [[ -z "$path" && -z "$help" && "$word" == help ]]; then
            help=1
            continue
        fi
        {0}_commands "$path"
        for sub in "${{_vz_words[@]}}"; do
            if [[ "$word" == "$sub" ]]; then
                path="${{path:+$path }}$word"
                break
            fi
        done
    done
    if [[ "$cur" == -* ]]; then
        {0}_flags "$path"
    else
        {0}_commands "$path"
    fi
    COMPREPLY=($(compgen -W "${{_vz_words[*]}}" -- "$cur"))
}}
complete -o default -F {0} {1}
)",
                     fn, root.Name());
  return out;
}

std::string ZshCompletion(const Command& root) {
  std::vector<Node> nodes = Nodes(root);
  std::string fn = FunctionName(root);
  // _describe splits "word:description" at the first colon; words have none.
  auto described = [](const Entry& e) { return PosixQuoted(e.first + ":" + e.second); };
  // The #compdef line has to come first, since compinit reads the first line of a file found in
  // fpath to learn which program it completes.
  std::string out = fmt::format("#compdef {0}\n# zsh completion for {0}; load it with: source <({0} completion zsh)\n\n",
                                root.Name());
  out += fn + "_commands() {\n" + PosixCases(nodes, Commands, described, "_vz_words=") + "}\n\n";
  out += fn + "_flags() {\n" + PosixCases(nodes, Flags, described, "_vz_words=") + "}\n\n";
  // Words count from 1 in zsh, so the loop starts at 2 to skip the program. Entries hold
  // "word:description", hence the cut at the first colon before comparing. The variable is cmdpath
  // because zsh ties the name path to PATH. The closing test runs the function at once when the
  // file was autoloaded under that name, and registers it with compdef when it was sourced.
  out += fmt::format(R"({0}() {{
    local cmdpath="" help="" word sub i
    local -a _vz_words
    # The command path typed so far; flags and their values are skipped.
    for ((i = 2; i < CURRENT; i++)); do
        word="${{words[i]}}"
        if [[ -z "$cmdpath" && -z "$help" && "$word" == help ]]; then
            help=1
            continue
        fi
        {0}_commands "$cmdpath"
        for sub in "${{_vz_words[@]}}"; do
            if [[ "$word" == "${{sub%%:*}}" ]]; then
                cmdpath="${{cmdpath:+$cmdpath }}$word"
                break
            fi
        done
    done
    if [[ "${{words[CURRENT]}}" == -* ]]; then
        {0}_flags "$cmdpath"
        _describe -t flags 'flag' _vz_words
    else
        {0}_commands "$cmdpath"
        if (( ${{#_vz_words}} )); then
            _describe -t commands 'command' _vz_words
        else
            _files
        fi
    fi
}}

if [[ "${{funcstack[1]}}" == "{0}" ]]; then
    {0} "$@"
else
    compdef {0} {1}
fi
)",
                     fn, root.Name());
  return out;
}

std::string FishCompletion(const Command& root) {
  std::vector<Node> nodes = Nodes(root);
  // Gives two leading underscores, "__prog" for "prog", as a prefix for the three helper
  // functions.
  std::string fn = "_" + FunctionName(root);
  auto cases = [&](const std::function<const std::vector<Entry>&(const Node&)>& field) {
    std::string out = "    switch \"$argv[1]\"\n";
    for (const Node& node : nodes) {
      // An empty list gets no branch, because printf without arguments would still print one line,
      // a blank candidate.
      if (field(node).empty()) continue;
      // The shell's printf repeats its format for each word and description, giving one line per
      // candidate with a tab between the two.
      out += "        case " + FishQuoted(node.path) + "\n            printf '%s\\t%s\\n'";
      for (const Entry& e : field(node)) out += " " + FishQuoted(e.first) + " " + FishQuoted(e.second);
      out += "\n";
    }
    return out + "    end\n";
  };
  std::string out = fmt::format("# fish completion for {0}; load it with: {0} completion fish | source\n\n", root.Name());
  out += "function " + fn + "_commands\n" + cases(Commands) + "end\n\n";
  out += "function " + fn + "_flags\n" + cases(Flags) + "end\n\n";
  // The path function reads the words before the cursor, drops the program and keeps those that
  // name a sub-command, cutting the description off at the tab first. Quoting the cmdpath list
  // joins it with blanks, which matches the node paths. The two complete lines choose between
  // flags and commands by whether the current word starts with a dash.
  out += fmt::format(R"(# The command path typed so far; flags and their values are skipped.
function {0}_path
    set -l words (commandline -opc)
    set -e words[1]
    set -l cmdpath
    set -l help
    for word in $words
        if test -z "$cmdpath" -a -z "$help" -a "$word" = help
            set help 1
            continue
        end
        if contains -- $word ({0}_commands "$cmdpath" | string replace -r '\t.*' '')
            set cmdpath $cmdpath $word
        end
    end
    echo "$cmdpath"
end

complete -c {1} -f -n 'not string match -q -- "-*" (commandline -ct)' -a '({0}_commands ({0}_path))'
complete -c {1} -f -n 'string match -q -- "-*" (commandline -ct)' -a '({0}_flags ({0}_path))'
)",
                     fn, root.Name());
  return out;
}

std::unique_ptr<Command> NewCompletionCommand(std::string_view program) {
  auto group = std::make_unique<Command>("completion", "Generate the autocompletion script for the specified shell",
                                         "Generate the autocompletion script for the specified shell.\n"
                                         "See each sub-command's help for how to load the script.");
  // Printing a script does not need the pre-run; the sub-commands are marked in the same way
  // below.
  group->SkipPreRun();
  struct Shell {
    const char* name;
    std::string (*script)(const Command&);
    // An fmt template in which {0} is the program's name, so a literal brace has to be doubled, as
    // in the fpath line for zsh.
    const char* load;
  };
  for (const Shell& shell : {Shell{"bash", BashCompletion,
                                   "To load completions in the current shell session:\n\n"
                                   "  source <({0} completion bash)\n\n"
                                   "To load them in every new session, run once:\n\n"
                                   "  {0} completion bash > /etc/bash_completion.d/{0}\n"},
                             Shell{"zsh", ZshCompletion,
                                   "To load completions in the current shell session (with compinit loaded):\n\n"
                                   "  source <({0} completion zsh)\n\n"
                                   "To load them in every new session, run once:\n\n"
                                   "  {0} completion zsh > \"${{fpath[1]}}/_{0}\"\n"},
                             Shell{"fish", FishCompletion,
                                   "To load completions in the current shell session:\n\n"
                                   "  {0} completion fish | source\n\n"
                                   "To load them in every new session, run once:\n\n"
                                   "  {0} completion fish > ~/.config/fish/completions/{0}.fish\n"}}) {
    // Copied because the run function is called long after this loop, when the temporary list that
    // shell refers to is gone.
    auto script = shell.script;
    Command& cmd = group->AddCommand(
        shell.name, fmt::format("Generate the autocompletion script for {}", shell.name),
        fmt::format("Generate the autocompletion script for {}.\n\n", shell.name) +
            fmt::format(fmt::runtime(shell.load), program));
    cmd.SkipPreRun();
    cmd.SetRun([script](Command& self, const std::vector<std::string>&) -> Result<void> {
      // The script is built when the command runs, from the root of the tree it was attached to,
      // so commands added after this one are included.
      std::fputs(script(self.Root()).c_str(), stdout);
      std::fflush(stdout);
      return Ok();
    });
  }
  return group;
}

}  // namespace vivodareze::cmd::cli
