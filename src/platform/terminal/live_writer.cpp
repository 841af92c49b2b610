/*
 * Collects written text and, on Flush, sends one frame that erases the previous block and draws
 * the new one. The row count kept from each flush tells the next one how far to climb.
 */
#include "platform/terminal/live_writer.h"

#include "platform/terminal/columns.h"

namespace vivodareze::terminal {

namespace {
// Cursor one row up, then erase that row.
constexpr std::string_view kUpAndClear = "\x1b[1A\x1b[2K";
}  // namespace

LiveWriter::LiveWriter(Sink out, int width) : out_(std::move(out)), width_(width > 0 ? width : 80) {}

void LiveWriter::Write(std::string_view text) {
  std::lock_guard lock(mu_);
  pending_ += text;
}

int LiveWriter::Rows(std::string_view text) const {
  int rows = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) break;  // the cursor stays on this row
    size_t w = DisplayWidth(text.substr(0, nl));
    // Rounds up to whole rows: 25 characters at width 10 give (25 + 9) / 10 = 3. An empty line
    // still takes one row.
    rows += w == 0 ? 1 : static_cast<int>((w + static_cast<size_t>(width_) - 1) / static_cast<size_t>(width_));
    text.remove_prefix(nl + 1);
  }
  return rows;
}

void LiveWriter::Flush() {
  std::lock_guard lock(mu_);
  if (pending_.empty()) return;
  std::string frame;
  frame.reserve(static_cast<size_t>(drawn_rows_) * kUpAndClear.size() + pending_.size());
  for (int i = 0; i < drawn_rows_; ++i) frame += kUpAndClear;
  frame += pending_;
  drawn_rows_ = Rows(pending_);
  pending_.clear();
  // Called with the lock held, which keeps frames in order; the sink must not call back into this
  // writer.
  out_(frame);
}

}  // namespace vivodareze::terminal
