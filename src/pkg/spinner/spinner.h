// The terminal display: a frame that turns and up to ten lines of progress,
// redrawn in place ten times a second.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/spinner/display.h"
#include "platform/terminal/live_writer.h"

namespace vivodareze::spinner {

// The ten braille frames U+280B U+2819 U+2839 U+2838 U+283C U+2834 U+2826
// U+2827 U+2807 U+280F.
inline constexpr std::string_view Box1 = "⠋⠙⠹⠸⠼⠴⠦⠧⠇⠏";
inline constexpr std::string_view Default = Box1;

// How often the block is redrawn.
inline constexpr Duration kSpinnerPeriod = milliseconds(100);

class Spinner : public Progress {
 public:
  // Each pass draws the next frame, a blank and the first line of the text
  // (the frame alone for an empty text), then up to nine more lines; lines
  // beyond the tenth are not shown. After the trigger one more pass draws
  // the final text.
  void Run(trigger::Trigger& done, const ProgressFunc& progress) override;

 private:
  friend std::unique_ptr<Spinner> NewSpinner(const Output& output);
  Spinner(std::unique_ptr<terminal::LiveWriter> writer, Clock& clock);

  void set(std::string_view frames);
  std::string next();
  void reset();

  std::mutex mu;  // guards frames, length and pos
  std::vector<std::string> frames;
  size_t length = 0;
  size_t pos = 0;
  const size_t maxLines = 10;
  std::unique_ptr<terminal::LiveWriter> multiLineWriter;
  Clock& clock_;
};

// A spinner with the Default frames drawing on the output.
std::unique_ptr<Spinner> NewSpinner(const Output& output);

// The lines of a text as the display shows them: split at line feeds, a
// carriage return before a line feed dropped, no line after a final line
// feed, none for the empty text.
std::vector<std::string_view> SplitLines(std::string_view text);

}  // namespace vivodareze::spinner
