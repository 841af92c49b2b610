// Reading a document as received: its system attributes and its other
// members as their exact bytes, so that a document is stored and answered
// without re-encoding (numbers, escapes and member order stay as sent).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/error.h"

namespace vivodareze::emulator {

struct IncomingDoc {
  std::optional<std::string> key;
  std::optional<std::string> id;
  std::optional<std::string> rev;
  // Members other than "_key", "_id", "_rev": the key as escaped in the
  // input (without quotes) and the value's exact text.
  std::vector<std::pair<std::string, std::string>> members;
  // The document exactly as received.
  std::string raw;
};

// Reads one JSON object.
Result<IncomingDoc> ParseDocument(std::string_view raw);

// Splits a JSON array into the exact texts of its elements; a single object
// gives itself (and `was_array` false).
Result<std::vector<std::string>> SplitElements(std::string_view body, bool* was_array);

// The stored form: "_key", "_id", "_rev" first, then the other members as
// received.
std::string ComposeDocument(std::string_view key, std::string_view id, std::string_view rev,
                            const std::vector<std::pair<std::string, std::string>>& members);

// Whether a text is a valid document key.
bool ValidKey(std::string_view key);

}  // namespace vivodareze::emulator
