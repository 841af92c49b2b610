/*
 * Converts the wrapped analyzer between its stored JSON text and a definition; each read parses
 * the text anew, so changing the result does not change the record.
 */
#include "quorvex/search_records.h"

#include "platform/json/binding.h"

namespace vivodareze::quorvex {

Result<std::optional<SorvelSearchAnalyzerDefinition>> SorvelSearchAnalyzerProperties::NestedAnalyzer() const {
  if (Analyzer.empty()) return std::optional<SorvelSearchAnalyzerDefinition>();
  std::optional<SorvelSearchAnalyzerDefinition> definition;
  if (auto r = json::Read(Analyzer.text, definition, json::ReadOptions{json::KeyMatch::kExact}); !r) {
    return Failure(r.error());
  }
  return definition;
}

Result<void> SorvelSearchAnalyzerProperties::SetNestedAnalyzer(const SorvelSearchAnalyzerDefinition& definition) {
  // Written to a local first, so a failure leaves the old analyzer in place.
  auto text = json::Write(definition);
  if (!text) return Failure(text.error());
  Analyzer.text = std::move(*text);
  return Ok();
}

}  // namespace vivodareze::quorvex
