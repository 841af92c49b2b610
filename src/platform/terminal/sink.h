// Where console output goes: a function that takes text. Operator commands
// print through one so that tests can capture what they print.
#pragma once

#include <cstdio>
#include <functional>
#include <string_view>

namespace vivodareze::terminal {

using Sink = std::function<void(std::string_view text)>;

// Writes to the stream and flushes it; write errors are ignored.
Sink FileSink(std::FILE* stream);

}  // namespace vivodareze::terminal
