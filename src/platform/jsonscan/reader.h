// The data path's JSON reader: documents, bulk answers and write-ahead-log
// events, read as they stream in.
//
// Documents travel as the bytes received. The reader finds where each one
// starts and ends, reads only the top-level members the caller names
// ("_key", "_rev", "tick", "type", "data" ...) and hands the document over
// as its exact bytes, never re-encoded: numbers, escapes and member order
// stay as the sender wrote them.
//
// Two framings:
//   kArray   one JSON array of objects ("[{...},{...}]"): an answer with
//            many documents, or with one result per document;
//   kStream  objects one after another, separated by white space only: the
//            write-ahead-log tail.
//
// Feed the body in chunks as it arrives; a document split across chunks is
// completed by the next ones. The reader keeps only the bytes of the
// document it has not finished, so memory is bounded by the largest
// document (and refused past max_document_bytes), not by the body. Call
// Finish() when the body has ended to learn whether it ended cleanly.
//
// Every document is checked as far as finding it and its members needs:
// its text is UTF-8, its brackets pair, its strings close and hold no
// control character, no backslash stands outside a string; the top-level
// members up to the last one read follow the JSON grammar, and the values
// read are checked fully (strings decoded, numbers and literals as JSON
// writes them). Nested values not read are not parsed. The documents are
// read by hand where they lie: a Reader holds no parser and needs no room
// past a body's end. A Reader is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/error.h"

namespace vivodareze::jsonscan {

enum class Framing { kArray, kStream };

class ArrivingFraming;

enum class FieldKind { kNull, kBool, kNumber, kString, kArray, kObject };

// One member of a document that the caller asked for.
struct Field {
  FieldKind kind = FieldKind::kNull;
  // The member's value exactly as received (a string with its quotes, an
  // object with its braces).
  std::string_view raw;
  // The decoded text of a string value; empty for other kinds (and for
  // strings when the reader does not decode them).
  std::string_view text;

  // A non-negative integer written as a number (2300) or as a string of
  // digits ("123"), as ticks and ids are.
  Result<std::uint64_t> Uint() const;
};

// A document handed to the caller. Its views (raw() and every field's raw
// and text) are valid only during the callback that receives it.
class Document {
 public:
  // The document's bytes as received, from its opening brace to its
  // closing one.
  std::string_view raw() const { return raw_; }
  // Offset of the document's first byte in the whole body.
  std::uint64_t offset() const { return offset_; }
  // The member with the i-th of the names the reader was given, or null
  // when the document has none. When a name repeats, the first member
  // counts: reading stops once every name was found.
  const Field* field(std::size_t i) const { return present_[i] ? &fields_[i] : nullptr; }
  // The same, found by name (null for a name the reader was not given).
  const Field* Find(std::string_view name) const;

 private:
  friend class Reader;
  std::string_view raw_;
  std::uint64_t offset_ = 0;
  const std::vector<std::string>* names_ = nullptr;
  std::vector<Field> fields_;
  std::vector<bool> present_;
};

struct ReaderOptions {
  Framing framing = Framing::kArray;
  // Top-level members to read from each document.
  std::vector<std::string> fields;
  // A document longer than this is refused (the body is not buffered past it).
  std::size_t max_document_bytes = std::size_t{256} << 20;
  // Deepest nesting of arrays and objects inside a document.
  int max_depth = 1000;
  // Whether string members are decoded into Field::text. A reader that
  // passes strings on as received saves a pass over them: their text stays
  // empty and their escapes are not checked.
  bool decode_strings = true;
  // Whether a name that no member has exactly is matched without regard to
  // ASCII case, as the program's own JSON records are read: an exact match
  // wins wherever it stands in the object, else the first member whose name
  // folds to it counts. Either way a member is read once.
  bool fold_case = false;
};

// Called once per document, in order; an error stops the reading and is
// returned by Feed.
using DocumentCallback = std::function<Result<void>(const Document&)>;

class Reader {
 public:
  explicit Reader(ReaderOptions options);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Reads the next bytes of the body and hands over every document they
  // complete. After an error the reader stays failed.
  Result<void> Feed(std::string_view chunk, const DocumentCallback& on_document);
  // The body has ended: fails when it stopped inside a document, or (for
  // kArray) before the array was closed or opened.
  Result<void> Finish();

  // Documents handed over so far.
  std::uint64_t documents() const;

 private:
  friend class Pull;
  friend Result<void> ReadAll(std::string_view body, ReaderOptions options, const DocumentCallback& on_document);
  friend Result<void> ReadEnvelope(std::string_view body, std::size_t readable, ReaderOptions envelope,
                                   std::size_t list, const std::vector<std::string>& document_fields,
                                   const DocumentCallback& on_document, const DocumentCallback& on_envelope,
                                   ArrivingFraming* framing);
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Reads a whole body held in memory, where it stands. The views a document
// hands over point into the body; no byte past its end is read.
Result<void> ReadAll(std::string_view body, ReaderOptions options, const DocumentCallback& on_document);

// Reads a whole body held in memory, where it stands, one document per
// call: ReadAll for a caller that reads a document only when it gets to it
// (and may stop early). The checks and faults are ReadAll's.
class Pull {
 public:
  // `body` must outlive the Pull.
  Pull(std::string_view body, ReaderOptions options);
  ~Pull();
  Pull(const Pull&) = delete;
  Pull& operator=(const Pull&) = delete;

  // The next document, valid until the next call; nullptr once the body
  // ended cleanly. A fault in the text is answered after every document
  // before it, and again on every later call.
  Result<const Document*> Next();

  // For a caller that looks only for documents with certain members (a
  // bulk answer's failures): when the body is an array of plain documents,
  // objects whose members are all texts (strings with no escape) or null,
  // none of them named in `absent`, moves past them all at once and answers
  // how many they were; Next() then answers the end. Anything else answers
  // nullopt and leaves the reading where it stood: Next() goes on to read
  // it, and to find and word any fault, as it would have. One scan, with
  // none of the per-document work. Looks only before the first Next().
  std::optional<std::uint64_t> SkipPlain(const std::vector<std::string>& absent);

 private:
  Reader reader_;
  std::string_view body_;
  DocumentCallback take_;
  const Document* current_ = nullptr;
  bool ended_ = false;
  bool quick_ = true;  // the reader's quick way through a whole body still holds
  bool started_ = false;  // Next() was called
  bool skipped_ = false;  // SkipPlain moved past every document
};

// Room that callers holding a body in a larger buffer (such as an answer the
// HTTP transport read) leave past its end; the reader itself reads none of it.
inline constexpr std::size_t kReadPadding = 64;

// The same as ReadAll, for callers that know how many bytes from
// body.data() are allocated (`readable`, not needed by the reader).
Result<void> ReadAllPadded(std::string_view body, std::size_t readable, ReaderOptions options,
                           const DocumentCallback& on_document);

// An answer that is one object held whole, whose member
// envelope.fields[list] holds an array of documents (a cursor's batch), read
// in one pass: each document is handed to on_document, with the members
// named in document_fields, as the walk reaches it; then the envelope to
// on_envelope, its list member's raw being the whole array. Views point into
// the body, read where it stands (`readable` is not needed). Every member of
// the envelope is walked; a document's members only until those asked for
// were found, the rest skipped to its end. Documents take the envelope's
// decode_strings. Fails, after handing over the documents before the fault,
// where the body is not one object or the list holds anything but objects: a
// caller reads such an answer its own way.
//
// With `framing` (which the body's first bytes were handed to while it
// arrived, see arriving_framing.h), the pass over the body that checks it
// and finds its arrays' and objects' ends is finished from where it stands
// rather than made again; answers and faults are the same.
Result<void> ReadEnvelope(std::string_view body, std::size_t readable, ReaderOptions envelope, std::size_t list,
                          const std::vector<std::string>& document_fields, const DocumentCallback& on_document,
                          const DocumentCallback& on_envelope, ArrivingFraming* framing = nullptr);

}  // namespace vivodareze::jsonscan
