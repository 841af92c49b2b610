// Command-line flags: typed values bound to variables, with the metadata that
// help texts and the generated reference need.
//
// A flag is set from text exactly as the command line gives it, so the
// environment rule and the parser share one path (Flag::Set). A list flag
// drops its default on the first value it is given and appends afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/clock.h"
#include "platform/runtime/error.h"

namespace vivodareze::cmd::cli {

class Flag {
 public:
  // Parses one value and stores it in the bound variable.
  using Setter = std::function<Result<void>(std::string_view)>;

  Flag(std::string name, std::string type_name, std::string usage, std::string default_text, bool is_bool,
       Setter setter);

  const std::string& Name() const { return name_; }
  // One letter, or empty.
  const std::string& Shorthand() const { return shorthand_; }
  const std::string& Usage() const { return usage_; }
  // "string", "bool", "int", "uint", "duration", "strings", "ints".
  const std::string& TypeName() const { return type_name_; }
  // The default as help texts show it; empty when it is not shown.
  const std::string& DefaultText() const { return hide_default_ ? kEmpty : default_text_; }
  bool IsBool() const { return is_bool_; }
  bool IsList() const { return type_name_ == "strings" || type_name_ == "ints"; }
  // Whether a value was given (command line or environment).
  bool Changed() const { return changed_; }
  bool Hidden() const { return hidden_ || !deprecated_.empty(); }
  // The deprecation notice, or empty for a flag that is not deprecated.
  const std::string& Deprecated() const { return deprecated_; }

  Flag& SetShorthand(std::string letter);
  // Hides the flag from help texts; setting it prints the notice on standard
  // error ("Flag --<name> has been deprecated, <notice>").
  Flag& MarkDeprecated(std::string notice);
  Flag& MarkHidden();
  // Never show the default value (for defaults that hold a secret).
  Flag& HideDefault();
  // Shows this text as the default, for a default that depends on where the
  // program runs ("true on a terminal, else false").
  Flag& SetDefaultText(std::string text);

  // Gives the flag a value as a command-line value would be given; on
  // success the flag counts as changed. The error reads
  // `invalid argument "<text>" for "--<name>" flag: <reason>`.
  Result<void> Set(std::string_view text);

 private:
  static const std::string kEmpty;
  std::string name_, type_name_, usage_, default_text_, shorthand_, deprecated_;
  bool is_bool_;
  bool hidden_ = false;
  bool hide_default_ = false;
  bool changed_ = false;
  Setter setter_;
};

// The flags of one command, in the order of registration. Flags live as long
// as the set; the references returned stay valid.
class FlagSet {
 public:
  Flag& String(std::string name, std::string* target, std::string def, std::string usage);
  Flag& Bool(std::string name, bool* target, bool def, std::string usage);
  Flag& Int(std::string name, int* target, int def, std::string usage);
  Flag& Int64(std::string name, int64_t* target, int64_t def, std::string usage);
  Flag& Uint64(std::string name, uint64_t* target, uint64_t def, std::string usage);
  Flag& Duration(std::string name, vivodareze::Duration* target, vivodareze::Duration def, std::string usage);
  // Comma-separated values or repeated flags.
  Flag& StringList(std::string name, std::vector<std::string>* target, std::vector<std::string> def,
                   std::string usage);
  // Comma-separated signed 64-bit integers or repeated flags.
  Flag& Int64List(std::string name, std::vector<int64_t>* target, std::vector<int64_t> def, std::string usage);

  // The flag with that name, or null.
  Flag* Lookup(std::string_view name) const;
  std::vector<Flag*> Flags() const;
  bool Empty() const { return flags_.empty(); }

 private:
  Flag& Add(std::unique_ptr<Flag> flag);
  std::vector<std::unique_ptr<Flag>> flags_;
};

// Bool text as the command line takes it: 1, t, T, TRUE, true, True and
// 0, f, F, FALSE, false, False.
Result<bool> ParseBool(std::string_view text);

// A duration such as "300ms", "-1.5h", "2h45m" or "0"; units ns, us, µs, ms,
// s, m, h.
Result<vivodareze::Duration> ParseDuration(std::string_view text);

// The environment rule: every flag not given on the command line takes the
// value of "VIVODAREZE_" + its name in upper case with "." and "-" turned
// into "_", when that variable is set and not empty. A value the flag
// refuses is ignored without a message.
void SetFlagValuesFromEnv(const std::vector<Flag*>& flags);

// The environment rule as help texts state it.
extern const char* const kEnvironmentHelp;

// The variable the environment rule reads for a flag name.
std::string EnvVarName(std::string_view flag_name);

}  // namespace vivodareze::cmd::cli
