/*
 * Cuts JSON into pieces with simdjson's on-demand parser and keeps them as raw text. ParseDocument
 * walks an object once, decodes the three system attributes and sends the other values through
 * RawValue; SplitElements uses RawValue on array elements. ComposeDocument joins such pieces
 * without checking them, so it relies on members in the form ParseDocument gives. The parser is
 * lazy: errors can surface in the middle of a walk, so each step is checked.
 */
#include "cluster-emulator/document.h"

#include <simdjson.h>

#include "platform/json/value.h"
#include "platform/json/writer.h"

namespace vivodareze::emulator {
namespace {

namespace od = simdjson::ondemand;

// The length of a key's escaped text, starting behind its opening quote.
size_t EscapedLength(const char* p) {
  // A backslash also skips the character behind it, so an escaped quote doesn't end the key: a\"b
  // takes steps of 1, 2 and 1 and gives 4. The closing quote is the sole stop and must be there.
  size_t i = 0;
  while (p[i] != '"') i += p[i] == '\\' ? 2 : 1;
  return i;
}

// The view points into the caller's padded buffer and dies with it, so callers copy it at once.
Result<std::string_view> RawValue(od::value v) {
  od::json_type type;
  if (v.type().get(type) != simdjson::SUCCESS) return Failure(New("invalid JSON value"));
  std::string_view raw;
  simdjson::error_code ec = simdjson::SUCCESS;
  if (type == od::json_type::object) {
    od::object o;
    ec = v.get_object().get(o);
    if (!ec) ec = o.raw_json().get(raw);
  } else if (type == od::json_type::array) {
    od::array a;
    ec = v.get_array().get(a);
    if (!ec) ec = a.raw_json().get(raw);
  } else {
    // The token runs up to the start of the next one, so trailing white space is trimmed below.
    raw = v.raw_json_token();
    // Validate scalars too: a document must not be stored broken.
    switch (type) {
      case od::json_type::string: {
        std::string_view s;
        ec = v.get_string().get(s);
        break;
      }
      case od::json_type::number:
        // Numbers of any size are kept as written; only their grammar counts.
        break;
      case od::json_type::boolean: {
        bool b;
        ec = v.get_bool().get(b);
        break;
      }
      // Only null may remain here; is_null can succeed and still say false, so the flag is checked
      // too.
      default: {
        bool is_null = false;
        ec = v.is_null().get(is_null);
        if (!ec && !is_null) ec = simdjson::INCORRECT_TYPE;
      }
    }
    while (!raw.empty() && std::isspace(static_cast<unsigned char>(raw.back()))) raw.remove_suffix(1);
    if (!ec && type == od::json_type::number && !json::Valid(raw)) ec = simdjson::NUMBER_ERROR;
  }
  if (ec) return Failure(Errorf("invalid JSON (error {})", static_cast<int>(ec)));
  return raw;
}

// Decodes escapes, unlike RawValue. A null or a number is an error and doesn't count as an absent
// attribute.
Result<std::optional<std::string>> StringOf(od::value v, std::string_view name) {
  std::string_view s;
  if (v.get_string().get(s) != simdjson::SUCCESS) return Failure(Errorf("{} must be a string", name));
  return std::optional<std::string>(std::string(s));
}

}  // namespace

Result<IncomingDoc> ParseDocument(std::string_view raw) {
  // Kept per thread to reuse its buffers. A parser serves one document at a time, which is enough
  // because the results are copied out before returning.
  thread_local od::parser parser;
  // simdjson may read past the end of its input, hence the padded copy.
  simdjson::padded_string padded(raw);
  od::document doc;
  if (parser.iterate(padded).get(doc) != simdjson::SUCCESS) return Failure(New("invalid JSON"));
  od::object obj;
  if (doc.get_object().get(obj) != simdjson::SUCCESS) return Failure(New("a document must be an object"));
  IncomingDoc out;
  out.raw = std::string(raw);
  for (auto field_result : obj) {
    od::field field;
    if (std::move(field_result).get(field) != simdjson::SUCCESS) return Failure(New("invalid JSON"));
    const char* k = field.key().raw();
    // The name stays escaped because ComposeDocument puts it between quotes unchanged.
    std::string key_text(k, EscapedLength(k));
    od::value value = field.value();
    // If a system attribute comes twice, the later one wins; other repeated members are all kept.
    if (key_text == "_key" || key_text == "_id" || key_text == "_rev") {
      auto s = StringOf(value, key_text);
      if (!s) return Failure(s.error());
      (key_text == "_key" ? out.key : key_text == "_id" ? out.id : out.rev) = *s;
      continue;
    }
    auto v = RawValue(value);
    if (!v) return Failure(v.error());
    out.members.emplace_back(std::move(key_text), std::string(*v));
  }
  // Trim the raw text to the object itself.
  while (!out.raw.empty() && std::isspace(static_cast<unsigned char>(out.raw.back()))) out.raw.pop_back();
  size_t start = out.raw.find_first_not_of(" \t\r\n");
  if (start != 0 && start != std::string::npos) out.raw.erase(0, start);
  return out;
}

// An empty array gives an empty list with `was_array` true. A body of another type comes back
// whole, white space included, with its content left for ParseDocument to judge.
Result<std::vector<std::string>> SplitElements(std::string_view body, bool* was_array) {
  thread_local od::parser parser;
  simdjson::padded_string padded(body);
  od::document doc;
  if (parser.iterate(padded).get(doc) != simdjson::SUCCESS) return Failure(New("invalid JSON"));
  od::json_type type;
  if (doc.type().get(type) != simdjson::SUCCESS) return Failure(New("invalid JSON"));
  std::vector<std::string> out;
  if (type != od::json_type::array) {
    *was_array = false;
    out.emplace_back(body);
    return out;
  }
  *was_array = true;
  od::array arr;
  if (doc.get_array().get(arr) != simdjson::SUCCESS) return Failure(New("invalid JSON"));
  for (auto element : arr) {
    od::value v;
    if (element.get(v) != simdjson::SUCCESS) return Failure(New("invalid JSON"));
    auto raw = RawValue(v);
    if (!raw) return Failure(raw.error());
    out.emplace_back(*raw);
  }
  return out;
}

std::string ComposeDocument(std::string_view key, std::string_view id, std::string_view rev,
                            const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out;
  // The fixed text and quotes take 30 bytes, so 40 leaves some room for escapes; each member adds
  // 4 for its comma, quotes and colon.
  size_t size = 40 + key.size() + id.size() + rev.size();
  for (const auto& [k, v] : members) size += k.size() + v.size() + 4;
  out.reserve(size);
  out += "{\"_key\":";
  json::AppendQuoted(out, key);
  out += ",\"_id\":";
  json::AppendQuoted(out, id);
  out += ",\"_rev\":";
  json::AppendQuoted(out, rev);
  for (const auto& [k, v] : members) {
    out += ",\"";
    out += k;
    out += "\":";
    out += v;
  }
  out += '}';
  return out;
}

bool ValidKey(std::string_view key) {
  if (key.empty() || key.size() > 254) return false;
  // A slash is not in the list, so "a/b" is refused.
  static constexpr std::string_view kExtra = "_-:.@()+,=;$!*'%";
  for (char c : key) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && kExtra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace vivodareze::emulator
