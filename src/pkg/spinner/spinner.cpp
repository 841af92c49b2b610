/*
 * Draws the turning frame and the progress lines as one block per pass. Run builds the block from
 * the progress text and the next frame, hands it to the live writer, then waits for the period or
 * the trigger. NewSpinner has to set the frames before Run, since without frames next() gives an
 * empty string.
 */
#include "pkg/spinner/spinner.h"

#include "pkg/trigger/wait.h"

namespace vivodareze::spinner {

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // Without a line feed nl is npos, and substr then takes the whole rest.
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

Spinner::Spinner(std::unique_ptr<terminal::LiveWriter> writer, Clock& clock)
    : multiLineWriter(std::move(writer)), clock_(clock) {}

std::unique_ptr<Spinner> NewSpinner(const Output& output) {
  auto writer = std::make_unique<terminal::LiveWriter>(output.out, output.width);
  std::unique_ptr<Spinner> s(new Spinner(std::move(writer), *output.clock));
  s->set(Default);
  return s;
}

void Spinner::set(std::string_view text) {
  std::lock_guard lock(mu);
  frames.clear();
  // One frame per UTF-8 character.
  while (!text.empty()) {
    // Continuation bytes have the form 10xxxxxx and stay with their lead byte: U+280B is E2 A0 8B,
    // so n ends at 3.
    size_t n = 1;
    while (n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) ++n;
    frames.emplace_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  length = frames.size();
}

std::string Spinner::next() {
  std::lock_guard lock(mu);
  if (length == 0) return "";
  std::string frame = frames[pos % length];
  ++pos;
  return frame;
}

void Spinner::reset() {
  std::lock_guard lock(mu);
  pos = 0;
}

void Spinner::Run(trigger::Trigger& done, const ProgressFunc& progress) {
  reset();
  bool last_pass = false;
  for (;;) {
    std::string text = progress();
    // The lines are views into text, which must live until the block is built.
    std::vector<std::string_view> lines = SplitLines(text);
    std::string block = next();
    if (!lines.empty()) {
      block += ' ';
      block += lines[0];
    }
    block += '\n';
    for (size_t i = 1; i < maxLines && i < lines.size(); ++i) {
      block += lines[i];
      block += '\n';
    }
    multiLineWriter->Write(block);
    multiLineWriter->Flush();
    if (last_pass) {
      multiLineWriter->Flush();
      return;
    }
    // The trigger does not end the loop at once: one more pass asks for the progress again, so the
    // final text is drawn.
    if (trigger::WaitWithTrigger(kSpinnerPeriod, done, clock_) == trigger::Action::Triggered) last_pass = true;
  }
}

}  // namespace vivodareze::spinner
