// JSON text into one TrenBin value: a token reader hands each token to a
// Builder. Numbers keep their exact text until they are converted: an
// unsigned 64-bit integer becomes a UInt, a negative 64-bit one a SmallInt
// or Int, anything else a Double.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "trenbin/builder.h"
#include "trenbin/io.h"

namespace vivodareze::trenbin {

struct ParserOptions {
  bool BuildUnindexedArrays = false;   // every array in the compact form
  bool BuildUnindexedObjects = false;  // every object in the compact form
};

// Reads the whole stream as JSON text and returns the built value (an empty
// value for empty input). Syntax errors are ParseErrors with the byte
// offset; nesting deeper than kMaxNestingDepth is a syntax error too.
Result<OwnedSlice> ParseJSON(Reader& r, const ParserOptions& options = {});
Result<OwnedSlice> ParseJSONFromUTF8(std::string_view json, const ParserOptions& options = {});

class Parser {
 public:
  // Reads from the stream (all of it, when Parse runs) into the builder.
  Parser(Reader& r, Builder& builder, const ParserOptions& options = {});
  // Over text in memory (not copied).
  Parser(std::string_view json, Builder& builder, const ParserOptions& options = {});

  // Hands every token to the builder until the input ends; text that stops
  // after complete tokens of an unclosed array leaves it open.
  Result<void> Parse();

 private:
  Result<void> Run(std::string_view text);

  ParserOptions options_;
  Reader* reader_ = nullptr;
  std::string_view text_;
  Builder& builder_;
};

Parser NewParser(Reader& r, Builder& builder, const ParserOptions& options = {});

}  // namespace vivodareze::trenbin
