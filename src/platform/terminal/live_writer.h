// A block of lines that is redrawn in place on a terminal.
//
// Text written between two flushes forms the block; Flush moves the cursor
// back to the first line of the block drawn before (counting the rows that
// long lines wrapped into at the terminal's width), clears those rows and
// draws the new block. Text should end with a line feed so that the cursor
// rests below the block. Safe for use from any thread (one lock inside).
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "platform/terminal/sink.h"

namespace vivodareze::terminal {

class LiveWriter {
 public:
  LiveWriter(Sink out, int width);

  void Write(std::string_view text);
  // Replaces the block on the terminal by what was written since the last
  // flush (nothing is drawn when nothing was written).
  void Flush();

 private:
  // The terminal rows the text takes.
  int Rows(std::string_view text) const;

  std::mutex mu_;
  Sink out_;
  int width_;
  std::string pending_;
  int drawn_rows_ = 0;
};

}  // namespace vivodareze::terminal
