// Aligned columns for "|"-separated rows, as operator commands print tables.
//
// Every row is split at "|", blanks around each cell are trimmed, every cell
// but the last of its row is padded on the right to the width (in characters,
// not bytes) of the widest cell of its column, and the cells are joined by two
// blanks. The rows come out in the given order, each ending with a line feed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vivodareze::terminal {

std::string FormatColumns(const std::vector<std::string>& rows);

// The number of characters (UTF-8 code points) of a text.
size_t DisplayWidth(std::string_view text);

}  // namespace vivodareze::terminal
