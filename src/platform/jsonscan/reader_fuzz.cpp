// Fuzz target for the data-path reader. The first input byte picks the
// framing and where the rest is cut into chunks; the reader must reach the
// same verdict for the body read whole and fed in those chunks: the same
// documents (bytes, offsets, fields) and, for an invalid body, the same
// error; pulled one document per call, the same again. Every document
// handed over must lie inside the body.
//
// The reader finds members by hand; simdjson is the judge of what it may
// accept. Every document it hands over (and every cursor-style envelope it
// reads) is read again with simdjson On-Demand, walking the same members as
// the reader did: simdjson must accept it and find the same values. A body
// that simdjson's full parser finds valid, an array of objects or one
// object with a list of objects, must be accepted. Documents passed all at
// once (Pull::SkipPlain) must be exactly those the reader passes cleanly.
// An envelope whose framing pass was made while it arrived (in pieces) reads
// as it does read whole.
//
// With clang it is a libFuzzer target; otherwise VZ_FUZZ_PLAIN_DRIVER adds a
// main that replays the files named on the command line, or, given none,
// mutates built-in seeds (VZ_FUZZ_ROUNDS rounds, 200000 by default, from
// seed VZ_FUZZ_SEED).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <simdjson.h>

#include "platform/jsonscan/arriving_framing.h"
#include "platform/jsonscan/reader.h"

#ifdef VZ_FUZZ_PLAIN_DRIVER
#include "fuzz/plain_driver.h"
#endif

namespace {

namespace js = ::vivodareze::jsonscan;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
  }
}

struct Verdict {
  std::vector<std::string> seen;  // per document: offset, bytes and fields
  std::string error;
};

const std::vector<std::string> kFields = {"_key", "tick", "data"};
const std::vector<std::string> kEnvelope = {"id", "result", "_key"};

std::string Describe(const js::Field* f) {
  if (f == nullptr) return "|-";
  return "|" + std::to_string(static_cast<int>(f->kind)) + ":" + std::string(f->raw) + "=" + std::string(f->text);
}

std::string Describe(const js::Document& d, std::size_t fields) {
  std::string s = std::to_string(d.offset()) + "|" + std::string(d.raw());
  for (std::size_t i = 0; i < fields; ++i) s += Describe(d.field(i));
  return s;
}

namespace od = simdjson::ondemand;

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// One member's value as the reader describes it, read by simdjson; false
// where simdjson refuses it.
bool OnDemandValue(od::value& v, std::string& out) {
  od::json_type type;
  if (v.type().get(type)) return false;
  std::string_view raw, text;
  js::FieldKind kind = js::FieldKind::kNull;
  switch (type) {
    case od::json_type::object: {
      od::object o;
      if (v.get_object().get(o) || o.raw_json().get(raw)) return false;
      kind = js::FieldKind::kObject;
      break;
    }
    case od::json_type::array: {
      od::array a;
      if (v.get_array().get(a) || a.raw_json().get(raw)) return false;
      kind = js::FieldKind::kArray;
      break;
    }
    case od::json_type::string:
      raw = v.raw_json_token();
      if (v.get_string().get(text)) return false;
      kind = js::FieldKind::kString;
      break;
    case od::json_type::number: {
      raw = v.raw_json_token();
      od::number_type nt;
      if (v.get_number_type().get(nt)) return false;
      kind = js::FieldKind::kNumber;
      break;
    }
    case od::json_type::boolean: {
      raw = v.raw_json_token();
      bool b = false;
      if (v.get_bool().get(b)) return false;
      kind = js::FieldKind::kBool;
      break;
    }
    case od::json_type::null: {
      raw = v.raw_json_token();
      bool is_null = false;
      if (v.is_null().get(is_null) || !is_null) return false;
      break;
    }
  }
  out = "|" + std::to_string(static_cast<int>(kind)) + ":" + std::string(TrimRight(raw)) + "=" + std::string(text);
  return true;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The members `names` of obj, described as the reader describes them (the
// first of a repeated name counts; with `fold`, a name no member has exactly
// is the first member whose name matches it without regard to ASCII case);
// when `stop`, the walk ends once all were found exactly. `list` (if any) is
// handed to on_list instead. A first walk over the names finds which member
// each name is read from, a second reads those alone: a member that folds to
// a name another member holds exactly is never read, as the reader never
// reads it.
template <class OnList>
bool OnDemandMembers(od::object& obj, const std::vector<std::string>& names, bool stop, bool fold, std::size_t list,
                     const OnList& on_list, std::vector<std::string>& out) {
  constexpr std::size_t kNone = ~std::size_t{0};
  out.assign(names.size(), "|-");
  std::vector<std::size_t> from(names.size(), kNone);  // the member's place
  std::vector<bool> exact(names.size());
  std::size_t found = 0, place = 0;
  for (auto member : obj) {
    od::field field;
    if (std::move(member).get(field)) return false;
    std::string_view key;
    if (field.unescaped_key().get(key)) return false;
    std::size_t i = 0;
    while (i < names.size() && names[i] != key) ++i;
    if (i < names.size()) {
      if (!exact[i]) {
        exact[i] = true;
        from[i] = place;
        if (++found == names.size() && stop) break;
      }
    } else if (fold) {
      i = 0;
      while (i < names.size() && !EqualFoldASCII(names[i], key)) ++i;
      if (i < names.size() && from[i] == kNone) from[i] = place;
    }
    ++place;
  }
  if (obj.reset().error()) return false;
  const std::size_t last = *std::max_element(from.begin(), from.end(), [](std::size_t a, std::size_t b) {
    return (a == kNone ? 0 : a + 1) < (b == kNone ? 0 : b + 1);
  });
  place = 0;
  for (auto member : obj) {
    if (stop && (last == kNone || place > last)) break;
    od::field field;
    if (std::move(member).get(field)) return false;
    std::string_view key;
    if (field.unescaped_key().get(key)) return false;
    const auto at = std::find(from.begin(), from.end(), place);
    if (at != from.end()) {
      const std::size_t i = static_cast<std::size_t>(at - from.begin());
      od::value value = field.value();
      if (!(i == list ? on_list(value, out[i]) : OnDemandValue(value, out[i]))) return false;
    }
    ++place;
  }
  return true;
}

od::parser& Parser() {
  static od::parser parser;
  return parser;
}

// simdjson's reading of one document the reader handed over.
bool OnDemandDocument(std::string_view raw, bool fold, std::string& out) {
  const simdjson::padded_string padded(raw);
  od::document doc;
  od::object obj;
  if (Parser().iterate(padded).get(doc) || doc.get_object().get(obj)) return false;
  std::vector<std::string> fields;
  auto none = [](od::value&, std::string&) { return false; };
  if (!OnDemandMembers(obj, kFields, true, fold, ~std::size_t{0}, none, fields)) return false;
  out.clear();
  for (const auto& f : fields) out += f;
  return true;
}

// simdjson's reading of an envelope: its documents, then its members.
bool OnDemandEnvelope(std::string_view body, bool fold, std::vector<std::string>& seen) {
  const simdjson::padded_string padded(body);
  od::document doc;
  od::object obj;
  if (Parser().iterate(padded).get(doc) || doc.get_object().get(obj)) return false;
  seen.clear();
  auto on_list = [&](od::value& v, std::string& out) {
    od::array items;
    if (v.get_array().get(items)) return false;
    for (auto element : items) {
      od::object o;
      if (element.get_object().get(o)) return false;
      std::vector<std::string> fields;
      auto none = [](od::value&, std::string&) { return false; };
      if (!OnDemandMembers(o, kFields, true, fold, ~std::size_t{0}, none, fields)) return false;
      std::string_view raw;
      if (o.raw_json().get(raw)) return false;
      std::string s = std::to_string(TrimRight(raw).data() - padded.data()) + "|" + std::string(TrimRight(raw));
      for (const auto& f : fields) s += f;
      seen.push_back(std::move(s));
    }
    out = "list";
    return true;
  };
  std::vector<std::string> members;
  if (!OnDemandMembers(obj, kEnvelope, false, fold, 1, on_list, members)) return false;
  if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) return false;
  std::string s = "envelope";
  for (const auto& f : members) s += f;
  seen.push_back(std::move(s));
  return true;
}

// Whether simdjson's full parser finds body valid JSON: an array whose
// elements are all objects (want_array), or an object whose first "result"
// member is such an array.
bool ValidJSON(std::string_view body, bool want_array, bool fold = false) {
  static simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(body.data(), body.size()).get(root)) return false;
  simdjson::dom::array list;
  if (want_array) {
    if (root.get_array().get(list)) return false;
  } else {
    simdjson::dom::object obj;
    if (root.get_object().get(obj)) return false;
    // The list the reader reads: the member named exactly, else (with
    // `fold`) the first whose name folds to it.
    simdjson::dom::element value;
    bool found = false;
    for (auto field : obj) {
      if (field.key != "result") continue;
      value = field.value;
      found = true;
      break;
    }
    for (auto field : obj) {
      if (found || !fold) break;
      if (!EqualFoldASCII(field.key, "result")) continue;
      value = field.value;
      found = true;
    }
    if (!found) return true;
    if (value.get_array().get(list)) return false;
  }
  for (auto element : list) {
    if (!element.is_object()) return false;
  }
  return true;
}

// The reader's verdict on body as a cursor-style envelope.
void CheckEnvelope(std::string_view body, bool fold) {
  std::vector<std::string> seen;
  auto r = js::ReadEnvelope(
      body, body.size(), {.fields = kEnvelope, .max_depth = 20, .fold_case = fold}, 1, kFields,
      [&](const js::Document& d) -> vivodareze::Result<void> {
        Check(body.substr(d.offset(), d.raw().size()) == d.raw(), "an envelope's document as received");
        seen.push_back(Describe(d, kFields.size()));
        return vivodareze::Ok();
      },
      [&](const js::Document& d) -> vivodareze::Result<void> {
        std::string s = "envelope";
        for (std::size_t i = 0; i < kEnvelope.size(); ++i) s += i == 1 && d.field(i) ? "list" : Describe(d.field(i));
        seen.push_back(std::move(s));
        return vivodareze::Ok();
      });
  // The same with the framing pass made while the body arrived, in pieces
  // cut where the body's size says.
  js::ArrivingFraming framing(20);
  for (std::size_t cut : {body.size() / 7, body.size() / 3, body.size() - body.size() / 5}) {
    framing.Arrived(body.substr(0, cut));
  }
  std::vector<std::string> arriving;
  auto a = js::ReadEnvelope(
      body, body.size(), {.fields = kEnvelope, .max_depth = 20, .fold_case = fold}, 1, kFields,
      [&](const js::Document& d) -> vivodareze::Result<void> {
        arriving.push_back(Describe(d, kFields.size()));
        return vivodareze::Ok();
      },
      [&](const js::Document& d) -> vivodareze::Result<void> {
        std::string s = "envelope";
        for (std::size_t i = 0; i < kEnvelope.size(); ++i) s += i == 1 && d.field(i) ? "list" : Describe(d.field(i));
        arriving.push_back(std::move(s));
        return vivodareze::Ok();
      },
      &framing);
  Check(a.has_value() == r.has_value() && (r || a.error().Text() == r.error().Text()) && arriving == seen,
        "framed while arriving, an envelope reads the same");
  // Documents asked for no members are stepped over with the verdict, the
  // error and the documents of the walk over every member (made when the
  // one member asked for is one that none has).
  auto unasked = [&](const std::vector<std::string>& fields) {
    std::vector<std::string> docs;
    auto u = js::ReadEnvelope(
        body, body.size(), {.fields = kEnvelope, .max_depth = 20, .fold_case = fold}, 1, fields,
        [&](const js::Document& d) -> vivodareze::Result<void> {
          docs.push_back(Describe(d, 0));
          return vivodareze::Ok();
        },
        [](const js::Document&) -> vivodareze::Result<void> { return vivodareze::Ok(); });
    docs.push_back(u ? std::string("accepted") : u.error().Text());
    return docs;
  };
  Check(unasked({}) == unasked({"\x01none"}), "documents asked for nothing are checked as walked");
  if (r) {
    std::vector<std::string> reference;
    if (!OnDemandEnvelope(body, fold, reference)) {
      std::fprintf(stderr, "accepted envelope simdjson refuses: %.*s\n", static_cast<int>(body.size()), body.data());
    }
    Check(OnDemandEnvelope(body, fold, reference), "simdjson accepts what the envelope reader accepts");
    Check(reference == seen, "simdjson finds the same envelope");
  } else if (r.error().Text().find("nesting too deep") == std::string::npos && ValidJSON(body, false, fold)) {
    std::fprintf(stderr, "refused valid envelope (%s): %.*s\n", r.error().Text().c_str(), static_cast<int>(body.size()),
                 body.data());
    Check(false, "a valid envelope is accepted");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  // An exactly sized copy, so that a read one byte too far is caught.
  const std::size_t n = size - 1;
  std::unique_ptr<char[]> copy(new char[n == 0 ? 1 : n]);
  if (n > 0) std::memcpy(copy.get(), data + 1, n);
  const std::string_view body(copy.get(), n);

  js::ReaderOptions options{.framing = (control & 1) != 0 ? js::Framing::kStream : js::Framing::kArray,
                            .fields = kFields,
                            .max_document_bytes = (control & 2) != 0 ? std::size_t{40} : std::size_t{1} << 20,
                            .max_depth = 20,
                            .fold_case = (control & 0x80) != 0};
  auto collect = [&](Verdict& v) {
    return [&v, &options, body](const js::Document& d) -> vivodareze::Result<void> {
      Check(d.offset() + d.raw().size() <= body.size(), "document inside the body");
      Check(body.substr(d.offset(), d.raw().size()) == d.raw(), "document bytes as received");
      v.seen.push_back(Describe(d, options.fields.size()));
      std::string reference;
      if (!OnDemandDocument(d.raw(), options.fold_case, reference)) {
        std::fprintf(stderr, "accepted document simdjson refuses: %.*s\n", static_cast<int>(d.raw().size()),
                     d.raw().data());
      }
      Check(OnDemandDocument(d.raw(), options.fold_case, reference), "simdjson accepts what the reader accepts");
      Check(v.seen.back().substr(v.seen.back().size() - reference.size()) == reference,
            "simdjson finds the same members");
      return vivodareze::Ok();
    };
  };

  Verdict whole;
  if (auto r = js::ReadAll(body, options, collect(whole)); !r) whole.error = r.error().Text();

  Verdict chunked;
  js::Reader reader(options);
  std::minstd_rand cut(control);
  std::size_t at = 0;
  bool failed = false;
  while (at < n && !failed) {
    const std::size_t len = std::min<std::size_t>(n - at, 1 + cut() % ((control >> 2) == 0 ? 1 : (control >> 2) * 3));
    if (auto r = reader.Feed(body.substr(at, len), collect(chunked)); !r) {
      chunked.error = r.error().Text();
      failed = true;
    }
    at += len;
  }
  if (!failed) {
    if (auto r = reader.Finish(); !r) chunked.error = r.error().Text();
  }
  if (whole.error != chunked.error) {
    std::fprintf(stderr, "whole: %s\nchunks: %s\ncontrol %d, body: %.*s\n", whole.error.c_str(),
                 chunked.error.c_str(), control, static_cast<int>(body.size()), body.data());
  }
  Check(whole.error == chunked.error, "the same verdict whole and in chunks");
  Check(whole.seen == chunked.seen, "the same documents whole and in chunks");
  // Pulled one per call (the quick way through a whole array, or the
  // per-document way it gives up to): the same documents, the same end.
  Verdict pulled;
  js::Pull pull(body, options);
  for (;;) {
    auto d = pull.Next();
    if (!d) {
      pulled.error = d.error().Text();
      break;
    }
    if (*d == nullptr) break;
    (void)collect(pulled)(**d);
  }
  if (whole.error != pulled.error || whole.seen != pulled.seen) {
    std::fprintf(stderr, "whole: %s\npulled: %s\ncontrol %d, body: %.*s\n", whole.error.c_str(), pulled.error.c_str(),
                 control, static_cast<int>(body.size()), body.data());
  }
  Check(whole.error == pulled.error, "the same verdict whole and pulled");
  Check(whole.seen == pulled.seen, "the same documents whole and pulled");
  // Every document passed at once: only where reading them one by one
  // passes them all cleanly, as many, none with a "tick", every member read
  // a string or null.
  js::Pull plain(body, options);
  if (auto skipped = plain.SkipPlain({"tick"})) {
    if (!whole.error.empty() || whole.seen.size() != *skipped) {
      std::fprintf(stderr, "passed %llu at once; whole: %zu documents, %s\nbody: %.*s\n",
                   static_cast<unsigned long long>(*skipped), whole.seen.size(), whole.error.c_str(),
                   static_cast<int>(body.size()), body.data());
    }
    Check(whole.error.empty() && whole.seen.size() == *skipped, "passed at once: what reads cleanly, as many");
    (void)js::ReadAll(body, options, [](const js::Document& d) -> vivodareze::Result<void> {
      Check(d.field(1) == nullptr, "passed at once: no document with the member named absent");
      for (std::size_t i : {0, 2}) {
        const js::Field* f = d.field(i);
        Check(f == nullptr || (f->kind == js::FieldKind::kString && f->text == f->raw.substr(1, f->raw.size() - 2)) ||
                  f->kind == js::FieldKind::kNull,
              "passed at once: members of texts or null");
      }
      return vivodareze::Ok();
    });
    auto end = plain.Next();
    Check(end.has_value() && *end == nullptr, "passed at once: then the end");
  }
  if (!whole.error.empty() && options.framing == js::Framing::kArray && (control & 2) == 0 &&
      whole.error.find("nesting too deep") == std::string::npos && ValidJSON(body, true)) {
    std::fprintf(stderr, "refused a valid body (%s): %.*s\n", whole.error.c_str(), static_cast<int>(body.size()),
                 body.data());
    Check(false, "a valid array of objects is accepted");
  }
  CheckEnvelope(body, options.fold_case);
  return 0;
}

#ifdef VZ_FUZZ_PLAIN_DRIVER
int main(int argc, char** argv) {
  const std::vector<std::string> seeds = {
      "\x04[{\"_key\":\"a\",\"v\":[1,2.5,{\"x\":\"}\"}]},{\"_key\":\"b\\\"c\"}]",
      "\x09{\"tick\":\"12\",\"type\":2300,\"data\":{\"_key\":\"k\",\"s\":\"\\\\\"}}\n{\"tick\":\"13\",\"data\":[]}",
      "\x10[{\"p\":\"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\",\"_key\":1}]",
      "\x23{\"_key\":\"\\u00e9\",\"data\":{\"a\":[[[[1]]]]}} {\"\\u005fkey\":2}",
      "\x02[]",
      "\x04[{\"_key\":\"a\",\"_id\":\"c/a\"} , {\"_key\":null,\"data\":\"\xc3\xa9\"},{}]",
      "\x10[{\"_key\":\"a\"},{\"tick\":\"b\"}]",
      // A bulk answer as the server writes it, compact, across 64-byte blocks.
      "\x04[{\"_id\":\"c/a\",\"_key\":\"a\",\"_rev\":\"_r1\"},{\"_id\":\"c/bb\",\"_key\":\"bb\",\"_rev\":null},"
      "{\"_key\":\"ccc\",\"x\":\"yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy\"},{},{\"_key\":\"d\"}]",
      "\x08{\"id\":\"c1\",\"result\":[{\"_key\":\"a\",\"x\":[1,{\"y\":\"}\"}]},{\"tick\":2,\"_key\":\"b\\u00e9\"}],\"hasMore\":true}",
      // Names in another letter case, read where none is named exactly.
      "\x88{\"ID\":\"c1\",\"Result\":[{\"_KEY\":\"a\",\"Tick\":1,\"tick\":2}],\"result\":[{\"_Key\":\"b\"}]}",
      "\x84[{\"_KEY\":\"a\",\"_key\":\"b\",\"DATA\":{}},{\"TICK\":\"1\"}]",
  };
  static const char alphabet[] = "{}[],:\"\\ \n0123456789.eE-+tfnulrsx_keyKTI\x01\x1f\xc3\xa9\xff";
  // The first byte (framing and cuts) is drawn anew; the edits fall on
  // the body, and may copy a piece of it.
  return vivodareze::fuzz::PlainMain(argc, argv, seeds, [](std::mt19937_64& rng, std::string& text) {
    text[0] = static_cast<char>(rng());
    for (int k = 0, m = 1 + static_cast<int>(rng() % 6); k < m && text.size() > 1; ++k) {
      const char c = alphabet[rng() % (sizeof alphabet - 1)];
      const std::size_t pos = 1 + rng() % (text.size() - 1);
      switch (rng() % 4) {
        case 0: text.resize(std::max<std::size_t>(1, rng() % (text.size() + 1))); break;
        case 1: text[pos] = c; break;
        case 2: text.insert(text.begin() + static_cast<std::ptrdiff_t>(pos), c); break;
        case 3: text.insert(pos, text.substr(pos, rng() % 80)); break;
      }
    }
  });
}
#endif
