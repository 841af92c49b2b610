// A context that the first of some operating-system signals ends (operator
// commands run their remote calls under it).
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/runtime/context.h"

namespace vivodareze::utils {

class SignalContext {
 public:
  virtual ~SignalContext() = default;
  // Ends when the first of the signals arrives. Its Err() is then
  // "context canceled caused by signal 2 (interrupt)" (and Is(err, ErrCanceled)).
  virtual const Context& ctx() const = 0;
  // No error while it runs; "<context error> caused by signal N (name)" once
  // a signal ended it; "caused by signal N (name)" in the moment between the
  // signal and the end of the context.
  virtual Error Err() const = 0;
  // The signal that ended it, once one arrived.
  virtual std::optional<int> signal() const = 0;
};

// Watches the given signals (interrupt and terminate when empty) until the
// returned object is destroyed, which restores the signals' earlier handling.
// Further signals after the first do nothing here.
std::unique_ptr<SignalContext> CreateSignalContext(std::vector<int> signals = {});

// The name of a signal as messages show it: "interrupt", "terminated", ...
std::string SignalName(int sig);

}  // namespace vivodareze::utils
