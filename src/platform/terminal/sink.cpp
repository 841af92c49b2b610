/*
 * Wraps a C stream as a sink; the stream is not closed here and must outlive the sink.
 */
#include "platform/terminal/sink.h"

namespace vivodareze::terminal {

Sink FileSink(std::FILE* stream) {
  return [stream](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
  };
}

}  // namespace vivodareze::terminal
