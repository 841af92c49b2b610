/*
 * Sorts the rows in place behind any header, which the constructor put first, and formats them as
 * columns.
 */
#include "cmd/vivodareze/table.h"

#include <algorithm>

#include "platform/terminal/columns.h"

namespace vivodareze::cmd::vivodareze {

Table& Table::Sorted() {
  std::sort(rows_.begin() + (has_header_ ? 1 : 0), rows_.end());
  return *this;
}

std::string Table::String() const { return terminal::FormatColumns(rows_); }

}  // namespace vivodareze::cmd::vivodareze
