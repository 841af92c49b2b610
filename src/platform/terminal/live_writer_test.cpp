#include "platform/terminal/live_writer.h"

#include <gtest/gtest.h>

namespace vivodareze::terminal {
namespace {

TEST(LiveWriter, RedrawsTheRowsOfThePreviousBlock) {
  std::string out;
  LiveWriter w([&](std::string_view t) { out += t; }, 10);
  w.Write("a\nb\n");
  w.Flush();
  EXPECT_EQ(out, "a\nb\n");
  out.clear();

  // Two rows up and cleared; a line of 25 characters wraps into three rows.
  w.Write(std::string(25, 'x') + "\n");
  w.Flush();
  EXPECT_EQ(out, "\x1b[1A\x1b[2K\x1b[1A\x1b[2K" + std::string(25, 'x') + "\n");
  out.clear();

  w.Flush();  // nothing written: nothing drawn
  EXPECT_EQ(out, "");
  w.Write("\n");
  w.Flush();
  EXPECT_EQ(out, "\x1b[1A\x1b[2K\x1b[1A\x1b[2K\x1b[1A\x1b[2K\n");
}

}  // namespace
}  // namespace vivodareze::terminal
