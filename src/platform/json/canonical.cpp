/*
 * Walks a parsed value depth first, every nested call appending to the same string. A failure
 * passes straight up and leaves the text written so far in out. CanonicalJSON keeps that partial
 * text local, so its caller gets the whole form or an error.
 */
#include "platform/json/canonical.h"

#include <cstdlib>
#include <map>

#include "platform/json/writer.h"

namespace vivodareze::json {

Result<void> AppendCanonical(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Kind::kNull:
      out += "null";
      return Ok();
    case Kind::kBool:
      out += v.boolean() ? "true" : "false";
      return Ok();
    case Kind::kString:
      AppendQuoted(out, v.string());
      return Ok();
    case Kind::kNumber: {
      // The copy gives strtod a terminated string. 10E-1 becomes 1, while 1e400 becomes infinity,
      // which Double refuses.
      std::string text(v.number_text());
      Writer w;
      VZ_TRY(w.Double(std::strtod(text.c_str(), nullptr)));
      out += w.text();
      return Ok();
    }
    case Kind::kArray: {
      out += '[';
      bool first = true;
      for (const Value& item : v.items()) {
        if (!first) out += ',';
        first = false;
        VZ_TRY(AppendCanonical(item, out));
      }
      out += ']';
      return Ok();
    }
    case Kind::kObject: {
      std::map<std::string, const Value*> sorted;
      // Assignment lets a later duplicate replace the earlier one; emplace would keep the first.
      for (const Member& m : v.members()) sorted[m.key] = &m.value;
      out += '{';
      bool first = true;
      for (const auto& [key, value] : sorted) {
        if (!first) out += ',';
        first = false;
        AppendQuoted(out, key);
        out += ':';
        VZ_TRY(AppendCanonical(*value, out));
      }
      out += '}';
      return Ok();
    }
  }
  return Ok();
}

Result<std::string> CanonicalJSON(const Value& value) {
  std::string out;
  VZ_TRY(AppendCanonical(value, out));
  return out;
}

}  // namespace vivodareze::json
