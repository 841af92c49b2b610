/*
 * Lays out a text table in two passes. The first splits each row into trimmed cells and records
 * the widest cell per column; the second pads and joins them, which needs the final widths. Cells
 * are views into the caller's strings, so rows must stay alive and unchanged until the result is
 * built.
 */
#include "platform/terminal/columns.h"

#include <algorithm>

namespace vivodareze::terminal {

namespace {

std::string_view Trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Cells(std::string_view row) {
  std::vector<std::string_view> cells;
  // A row with n bars gives n + 1 cells, so an empty row still yields one empty cell and prints as
  // a blank line.
  for (;;) {
    size_t bar = row.find('|');
    cells.push_back(Trim(row.substr(0, bar)));
    if (bar == std::string_view::npos) return cells;
    row.remove_prefix(bar + 1);
  }
}

}  // namespace

size_t DisplayWidth(std::string_view text) {
  // Continuation bytes (10xxxxxx) do not start a character.
  return static_cast<size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string FormatColumns(const std::vector<std::string>& rows) {
  std::vector<std::vector<std::string_view>> table;
  table.reserve(rows.size());
  std::vector<size_t> widths;
  for (const std::string& row : rows) {
    table.push_back(Cells(row));
    const auto& cells = table.back();
    if (widths.size() < cells.size()) widths.resize(cells.size(), 0);
    for (size_t i = 0; i < cells.size(); ++i) widths[i] = std::max(widths[i], DisplayWidth(cells[i]));
  }
  std::string out;
  for (const auto& cells : table) {
    for (size_t i = 0; i < cells.size(); ++i) {
      out += cells[i];
      if (i + 1 == cells.size()) break;
      // The first pass made widths[i] at least this cell's width, so the unsigned subtraction
      // cannot wrap.
      out.append(widths[i] - DisplayWidth(cells[i]), ' ');
      out += "  ";
    }
    out += '\n';
  }
  return out;
}

}  // namespace vivodareze::terminal
