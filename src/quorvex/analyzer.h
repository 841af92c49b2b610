// The handle of a text analyzer of one database: its definition as the
// server answered it, and its removal.
#pragma once

#include <memory>
#include <string>

#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "quorvex/search_records.h"

namespace vivodareze::quorvex {

class Database;
using DatabasePtr = std::shared_ptr<Database>;

class SorvelSearchAnalyzer {
 public:
  virtual ~SorvelSearchAnalyzer() = default;
  virtual DatabasePtr Database() const = 0;
  // A copy of the definition.
  virtual SorvelSearchAnalyzerDefinition Definition() const = 0;
  // The name within its database: the part of the full name after the last
  // "::" ("db::text" gives "text"), the whole name without one.
  virtual std::string Name() const = 0;
  virtual SorvelSearchAnalyzerProperties Properties() const = 0;
  // Deletes the analyzer by its short name; force asks the server to drop it
  // even while views use it.
  virtual Result<void> Remove(const Context& ctx, bool force) = 0;
  virtual SorvelSearchAnalyzerType Type() const = 0;
  // The full name, with its database prefix.
  virtual std::string UniqueName() const = 0;
};
using SorvelSearchAnalyzerPtr = std::shared_ptr<SorvelSearchAnalyzer>;

// A handle over a definition; its requests go through the database's
// connection.
SorvelSearchAnalyzerPtr NewAnalyzer(SorvelSearchAnalyzerDefinition definition, DatabasePtr db);

}  // namespace vivodareze::quorvex
