// Operator tables: rows of "|"-separated cells, the first the header, printed
// as aligned columns.
#pragma once

#include <string>
#include <vector>

namespace vivodareze::cmd::vivodareze {

class Table {
 public:
  // A table without a header.
  Table() = default;
  explicit Table(std::string header) : has_header_(true) { rows_.push_back(std::move(header)); }
  void Add(std::string row) { rows_.push_back(std::move(row)); }
  // Data rows (all but a header) in ascending byte order.
  Table& Sorted();
  // The aligned block, ending with one line feed.
  std::string String() const;

 private:
  bool has_header_ = false;
  std::vector<std::string> rows_;
};

}  // namespace vivodareze::cmd::vivodareze
