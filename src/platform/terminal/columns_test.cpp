/*
 * Runs FormatColumns over a table of row lists and compares the whole printed text, covering
 * padding, multi-byte characters, blank cells, short rows and no rows at all.
 */
#include "platform/terminal/columns.h"

#include <gtest/gtest.h>

namespace vivodareze::terminal {
namespace {

TEST(FormatColumns, AlignsTrimmedCellsByCharacters) {
  struct Case {
    const char* name;
    std::vector<std::string> rows;
    std::string want;
  };
  const Case cases[] = {
      {"pads all but the last cell, joins with two blanks",
       {"Endpoint | State", "http://a:1 | leader", "http://bb:22|follower"},
       "Endpoint      State\n"
       "http://a:1    leader\n"
       "http://bb:22  follower\n"},
      {"width counts characters, not bytes", {"Delay | x", "1.5µs | y", "12ms | z"},
       "Delay  x\n1.5µs  y\n12ms   z\n"},
      {"a blank cell prints empty, an empty last cell keeps the glue", {"a |   | c", "aa | b |"},
       "a      c\naa  b  \n"},
      {"rows of fewer cells", {"Status: | running (running: 2)", "x"}, "Status:  running (running: 2)\nx\n"},
      {"no rows", {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatColumns(c.rows), c.want) << c.name;
}

}  // namespace
}  // namespace vivodareze::terminal
