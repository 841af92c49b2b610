// Operations on lists of documents and the readers of their replies. The
// reply is read from the body as it arrives, element by element: a reader
// holds one element at a time, never the whole reply.
#include <algorithm>
#include <utility>

#include "platform/jsonscan/reader.h"
#include "quorvex/v2/connection/call.h"
#include "quorvex/v2/connection/stream_call.h"
#include "quorvex/v2/sorveldb/collection.h"
#include "quorvex/v2/sorveldb/database.h"
#include "quorvex/v2/sorveldb/element.h"
#include "quorvex/v2/sorveldb/shared/errors.h"

namespace vivodareze::quorvex::v2::sorveldb {

namespace {

// Whether a body is a JSON array (the list calls that need a list).
bool IsListBody(const quorvex::v2::connection::BodyValue& documents) {
  // The view text may point into encoded, so encoded is declared first and outlives the scan.
  std::string encoded;
  std::string_view text = documents.raw_json();
  if (!documents.json_line()) {  // raw JSON is looked at where it stands
    auto json = documents.JSON();
    // A body that cannot be encoded counts as no list, so the caller gets the refusal for a
    // non-list and not the encoding error.
    if (!json) return false;
    encoded = std::move(*json);
    text = encoded;
  }
  // Only the first character that is not whitespace decides: " [1" passes and "{}" does not. The
  // rest of the text is not checked here, and an empty or blank body is no list.
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    return c == '[';
  }
  return false;
}

// Writes the keys as a JSON array of strings: the single key x"y becomes ["x\"y"], and no keys
// give []. Bytes from 0x20 up, other than the quote and the backslash, are copied as they are, so
// the result is UTF-8 only if the keys are.
std::string QuotedList(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char c : keys[i]) {
      if (c == '"' || c == '\\') out += '\\';
      if (static_cast<unsigned char>(c) < 0x20) {
        out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        continue;
      }
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

}  // namespace

// The streaming form: Next feeds scanner_ from reply_ piece by piece. keep_text makes it copy each
// element's own text, without which HandOver refuses any target.
DocumentResponseReader::DocumentResponseReader(quorvex::v2::connection::StreamReply reply, quorvex::v2::connection::Target old_object,
                                               quorvex::v2::connection::Target new_object, bool keep_text)
    : reply_(std::move(reply)),
      scanner_(std::make_unique<jsonscan::Reader>(ElementReaderOptions(true))),
      old_object_(std::move(old_object)),
      new_object_(std::move(new_object)),
      keep_text_(keep_text) {}

// The whole-body form, with neither reply nor scanner: whole_ sends every read through pull_. The
// parameter body has been moved from by the time the constructor's block runs, so the block works
// on the member body_.
DocumentResponseReader::DocumentResponseReader(std::string body, quorvex::v2::connection::Target old_object,
                                               quorvex::v2::connection::Target new_object)
    : body_(std::move(body)),
      old_object_(std::move(old_object)),
      new_object_(std::move(new_object)),
      keep_text_(false),
      whole_(true) {
  // A success without any body reads as an empty list.
  if (body_.find_first_not_of(" \t\r\n") != std::string::npos) {
    pull_ = std::make_unique<jsonscan::Pull>(body_, ElementReaderOptions(true));
  } else {
    // pull_ stays null in this case; ended_ is what keeps NextWhole and NextError from using it.
    ended_ = true;
  }
}

DocumentResponseReader::~DocumentResponseReader() {
  // A caller may drop the reader before the list ends, so what is left of a streamed body is
  // drained here. A destructor has no way to report a failure, hence the discarded result.
  if (reply_.body) (void)quorvex::v2::connection::Drain(*reply_.body);
}

// Gives out a stored fault once and the plain end of the list from then on. For a text cut off
// after two elements, the third read gets the fault, and the fourth and later ones get "no more
// documents".
Error DocumentResponseReader::EndError() {
  if (end_error_) return std::exchange(end_error_, Error());
  return shared::MakeNoMoreDocuments();
}

// Steps to the next element of a whole body. Pull answers in three ways: an error is a fault in
// the text, a null document is the regular end, and anything else is an element.
Result<const jsonscan::Document*> DocumentResponseReader::NextWhole() {
  if (ended_) return Failure(EndError());
  auto d = pull_->Next();
  // Elements complete before a fault in the text are handed out, in order;
  // the fault ends the list after them.
  if (!d || !*d) {
    ended_ = true;
    if (!d) end_error_ = d.error();
    return Failure(EndError());
  }
  // Counts elements handed out, including those that later prove unreadable; NextError takes its
  // index from this count.
  ++read_;
  return *d;
}

// On success the current element is queue_.front() and stays there until the next call, so callers
// may use it in place but must not hold on to it beyond that.
Result<void> DocumentResponseReader::Next() {
  if (!queue_.empty()) queue_.pop_front();  // the element handed out last
  // One piece may complete several elements or none, so reading goes on until something is queued.
  // Because ended_ is only looked at when the queue is empty, queued elements come out before the
  // end or a fault is reported.
  while (queue_.empty()) {
    if (ended_) return Failure(EndError());
    auto piece = reply_.body->ReadChunk();
    if (!piece) {
      ended_ = true;
      if (!Is(piece.error(), ErrEOF)) {
        end_error_ = piece.error();
      } else if (any_bytes_) {  // a success without any body reads as an empty list
        // The body ended normally, but the list may still be open, as in a text that stops after a
        // comma; Finish is what reports that.
        if (auto r = scanner_->Finish(); !r) end_error_ = r.error();
      }
      // The queue is empty and ended_ is set, so the next round returns through EndError.
      continue;
    }
    if (piece->find_first_not_of(" \t\r\n") != std::string::npos) any_bytes_ = true;
    // Elements complete before a fault in the text are still handed out, in
    // order; the fault ends the list after them.
    auto r = scanner_->Feed(*piece, [this](const jsonscan::Document& d) -> Result<void> {
      // An element that cannot be read keeps its error in its own queue entry. The callback still
      // returns Ok, since a failure here would stop the scan and lose the elements after it.
      Parsed& p = queue_.emplace_back();
      if (keep_text_) p.raw.assign(d.raw());
      if (auto x = p.element.From(d); !x) p.error = x.error();
      return Ok();
    });
    if (!r) {
      ended_ = true;
      end_error_ = r.error();
    }
  }
  ++read_;
  return Ok();
}

namespace {

// Only an "error" member that is true makes an element a failure; with the member absent or false,
// the other error fields are ignored.
Error ReportedError(const shared::ResponseStruct& envelope) {
  if (!envelope.Error.value_or(false)) return {};
  return shared::MakeSorvelError(envelope.AsSorvelError());
}

// Decodes an element's "old" or "new" text into the target that wants it.
Result<void> Decode(std::string_view raw, const quorvex::v2::connection::Target& target) {
  // An element without the wanted member leaves the target untouched, so it still holds whatever
  // an earlier element put there.
  if (raw.empty() || target.none()) return Ok();
  if (!target.json) return Failure(New("Unable to unmarshal into non ptr"));
  return target.json(raw);
}

}  // namespace

// Passes a whole element's text to the caller's target. The test for no target comes first, so a
// reader that kept no text still serves callers who want only the record.
Result<void> DocumentResponseReader::HandOver(std::string_view raw, const quorvex::v2::connection::Target& object) const {
  if (object.none()) return Ok();
  if (!object.json) return Failure(New("Unable to unmarshal into non ptr"));
  if (!keep_text_) return Failure(New("the elements of this answer were not kept as text"));
  return object.json(raw);
}

// Reads one element and decodes its "old" and "new" parts into the targets given at construction,
// which are the same for every element. An element that cannot be read or decoded gives an empty
// record with the error; one in which the server reports a failure gives the filled record along
// with its error.
DocumentResult<CollectionDocumentResponse> DocumentResponseReader::Read() {
  CollectionDocumentResponse record;
  if (whole_) {
    // Read where it stands, straight into the record.
    auto d = NextWhole();
    if (!d) return {{}, d.error()};
    std::string_view old_raw, new_raw;
    if (auto r = ReadElement(**d, &record.Meta, record.Envelope, old_raw, new_raw); !r) return {{}, r.error()};
    if (auto r = Decode(old_raw, old_object_); !r) return {{}, r.error()};
    if (auto r = Decode(new_raw, new_object_); !r) return {{}, r.error()};
  } else {
    if (auto next = Next(); !next) return {{}, next.error()};
    const Parsed* p = &queue_.front();
    // The error was found when the piece was scanned, perhaps several reads ago, and surfaces only
    // now that the element's turn has come.
    if (p->error) return {{}, p->error};
    if (auto r = p->element.Fill(record.Meta, record.Envelope, old_object_, new_object_); !r) return {{}, r.error()};
  }
  // Copied and not moved, because the next Read decodes into the same targets.
  record.Old = old_object_;
  record.New = new_object_;
  // Worked out before the return statement moves the record away.
  Error err = ReportedError(record.Envelope);
  return {std::move(record), err};
}

// Passes over successes and returns the next failure with its zero-based place in the whole
// answer. Elements already taken by the other read methods count towards that place, and none are
// decoded into the old and new targets. At the end of the list, Index is the number of elements
// read.
FailedElement DocumentResponseReader::NextError() {
  if (whole_ && read_ == 0 && !ended_) {
    // The usual answer, every write a success, is recognised in one scan:
    // elements of texts only (an identity) and no error member need not be
    // read one by one. Any other answer is read element by element, which
    // finds and words what is wrong with it.
    static const std::vector<std::string> kErrorMembers{"error", "code", "errorNum", "errorMessage"};
    // SkipPlain either accounts for the complete list and gives its length, or gives nothing, and
    // the loop below then relies on pull_ still standing at the first element. For three plain
    // successes the result is index 3 with "no more documents".
    if (auto plain = pull_->SkipPlain(kErrorMembers)) {
      read_ += *plain;
      ended_ = true;
      return {read_, EndError()};
    }
  }
  for (;;) {
    // Taken before the step that raises read_, so the second element gets index 1.
    const size_t index = read_;
    shared::ResponseStruct envelope;
    if (whole_) {
      auto d = NextWhole();
      if (!d) return {index, d.error()};
      std::string_view old_raw, new_raw;
      // Null for the identity, and the old and new views go unused: only the envelope decides
      // here.
      if (auto r = ReadElement(**d, nullptr, envelope, old_raw, new_raw); !r) return {index, r.error()};
    } else {
      if (auto next = Next(); !next) return {index, next.error()};
      const Parsed& p = queue_.front();
      if (p.error) return {index, p.error};
      envelope = p.element.envelope;
    }
    if (Error err = ReportedError(envelope)) return {index, err};
  }
}

// Reads one element of a delete answer, with the target chosen per call and not at construction.
// The target receives the complete element, while the "old" part goes into the record.
DocumentResult<CollectionDocumentDeleteResponse> DocumentResponseReader::ReadDelete(const quorvex::v2::connection::Target& object) {
  CollectionDocumentDeleteResponse record;
  if (whole_) {
    auto d = NextWhole();
    if (!d) return {{}, d.error()};
    std::string_view old_raw, new_raw;
    if (auto r = ReadElement(**d, &record.Meta, record.Envelope, old_raw, new_raw); !r) return {{}, r.error()};
    record.Old.text = old_raw;
  } else {
    if (auto next = Next(); !next) return {{}, next.error()};
    const Parsed* p = &queue_.front();
    if (p->error) return {{}, p->error};
    (void)p->element.Fill(record.Meta, record.Envelope, {}, {});
    record.Old.text = p->element.old_raw;
  }
  // In whole mode the queue is empty and front() must not be touched. The empty view given instead
  // never reaches a decoder, since HandOver first fails on the text not having been kept. The
  // hand-over comes before the element's own error is looked at, so a target also sees the text of
  // a failed element.
  if (auto r = HandOver(whole_ ? std::string_view() : queue_.front().raw, object); !r) return {{}, r.error()};
  Error err = ReportedError(record.Envelope);
  return {std::move(record), err};
}

// Works as ReadDelete does, but without an "old" part.
DocumentResult<CollectionDocumentReadResponse> DocumentResponseReader::ReadDocument(const quorvex::v2::connection::Target& object) {
  CollectionDocumentReadResponse record;
  if (whole_) {
    auto d = NextWhole();
    if (!d) return {{}, d.error()};
    std::string_view old_raw, new_raw;
    if (auto r = ReadElement(**d, &record.Meta, record.Envelope, old_raw, new_raw); !r) return {{}, r.error()};
  } else {
    if (auto next = Next(); !next) return {{}, next.error()};
    const Parsed* p = &queue_.front();
    if (p->error) return {{}, p->error};
    (void)p->element.Fill(record.Meta, record.Envelope, {}, {});
  }
  if (auto r = HandOver(whole_ ? std::string_view() : queue_.front().raw, object); !r) return {{}, r.error()};
  Error err = ReportedError(record.Envelope);
  return {std::move(record), err};
}

// The one path by which all list calls are sent. The allowed statuses must not be empty and their
// order matters: the first one selects how the answer is read.
Result<std::unique_ptr<DocumentResponseReader>> Collection::SendList(
    const Context& ctx, const std::string& method, quorvex::v2::connection::Modifiers extra, std::vector<int> allowed, quorvex::v2::connection::Target old_object, quorvex::v2::connection::Target new_object) {
  auto req = conn().NewRequest(method, {Url("document")});
  if (!req) return Failure(req.error());
  quorvex::v2::connection::Modifiers mods = modifiers_;
  // The collection's own modifiers run first and those of the call after them, on a copy that
  // leaves modifiers_ unchanged.
  mods.insert(mods.end(), extra.begin(), extra.end());
  for (const auto& modify : mods) {
    if (!modify) continue;
    if (auto r = modify(**req); !r) return Failure(r.error());
  }
  // Sent with the connection itself rather than the call functions: these
  // requests carry no identification header.
  const bool envelope_error = allowed.front() == 200;  // delete and read report the body's error
  if (!envelope_error) {
    // Create, update and replace: the answer (one short result per
    // document) is taken whole, in one hand-over from the transport, and
    // its elements read where they stand as the caller gets to them.
    std::string body;
    quorvex::v2::connection::Target whole;
    // Takes the body over without a copy when it arrives as a string; the json form below copies
    // from a view. Both write to the local body, so they may only run during the Do call.
    whole.json_body = [&body](std::string text) -> Result<void> {
      body = std::move(text);
      return Ok();
    };
    whole.json = [&body](std::string_view text) -> Result<void> {
      body.assign(text);
      return Ok();
    };
    auto resp = conn().Do(ctx, **req, whole, {});
    if (!resp) return Failure(resp.error());
    // Any other status is reported alone, the body not looked at.
    if (std::find(allowed.begin(), allowed.end(), resp->Code()) == allowed.end()) {
      return Failure(shared::StatusOnlyError(resp->Code()));
    }
    return std::make_unique<DocumentResponseReader>(std::move(body), std::move(old_object), std::move(new_object));
  }
  // Delete and read answers carry whole documents: read as they arrive.
  auto reply = quorvex::v2::connection::StreamCall(ctx, conn(), **req, allowed, envelope_error);
  if (!reply) return Failure(reply.error());
  // The last argument keeps the element texts, which ReadDelete and ReadDocument need for their
  // targets.
  return std::make_unique<DocumentResponseReader>(std::move(*reply), std::move(old_object), std::move(new_object), true);
}

namespace {

Error NotAList() { return shared::MakeInvalidArgument("Input documents should be list"); }

// The modifiers shared by create, update and replace, in the order SendList applies them. The
// short forms of these calls pass null options through to here.
template <class O>
quorvex::v2::connection::Modifiers ListModifiers(const O* options, quorvex::v2::connection::BodyValue documents, const char* fragment) {
  return {ModifyRequest(options), quorvex::v2::connection::WithBody(std::move(documents)), quorvex::v2::connection::WithFragment(fragment)};
}

}  // namespace

Result<std::unique_ptr<DocumentResponseReader>> Collection::CreateDocuments(const Context& ctx,
                                                                            quorvex::v2::connection::BodyValue documents) {
  return CreateDocumentsWithOptions(ctx, std::move(documents), nullptr);
}

Result<std::unique_ptr<DocumentResponseReader>> Collection::CreateDocumentsWithOptions(
    const Context& ctx, quorvex::v2::connection::BodyValue documents, const CollectionDocumentCreateOptions* options) {
  // Checked before documents is moved into the modifiers, and before a request exists.
  if (!IsListBody(documents)) return Failure(NotAList());
  return SendList(ctx, "POST", ListModifiers(options, std::move(documents), "multiple"), {201, 202},
                  options ? options->OldObject : quorvex::v2::connection::Target{}, options ? options->NewObject : quorvex::v2::connection::Target{});
}

Result<std::unique_ptr<DocumentResponseReader>> Collection::UpdateDocuments(const Context& ctx,
                                                                            quorvex::v2::connection::BodyValue documents) {
  return UpdateDocumentsWithOptions(ctx, std::move(documents), nullptr);
}

Result<std::unique_ptr<DocumentResponseReader>> Collection::UpdateDocumentsWithOptions(
    const Context& ctx, quorvex::v2::connection::BodyValue documents, const CollectionDocumentUpdateOptions* options) {
  if (!IsListBody(documents)) return Failure(NotAList());
  return SendList(ctx, "PATCH", ListModifiers(options, std::move(documents), "multiple"), {201, 202},
                  options ? options->OldObject : quorvex::v2::connection::Target{}, options ? options->NewObject : quorvex::v2::connection::Target{});
}

Result<std::unique_ptr<DocumentResponseReader>> Collection::ReplaceDocuments(const Context& ctx,
                                                                             quorvex::v2::connection::BodyValue documents) {
  return ReplaceDocumentsWithOptions(ctx, std::move(documents), nullptr);
}

Result<std::unique_ptr<DocumentResponseReader>> Collection::ReplaceDocumentsWithOptions(
    const Context& ctx, quorvex::v2::connection::BodyValue documents, const CollectionDocumentReplaceOptions* options) {
  if (!IsListBody(documents)) return Failure(NotAList());
  return SendList(ctx, "PUT", ListModifiers(options, std::move(documents), "multiple"), {201, 202},
                  options ? options->OldObject : quorvex::v2::connection::Target{}, options ? options->NewObject : quorvex::v2::connection::Target{});
}

Result<std::unique_ptr<DocumentResponseReader>> Collection::DeleteDocuments(const Context& ctx,
                                                                            const std::vector<std::string>& keys) {
  // QuotedList always produces an array, so no list check is needed.
  return DeleteDocumentsWithOptions(ctx, quorvex::v2::connection::BodyValue::RawJSON(QuotedList(keys)), nullptr);
}

// The body is optional and is not checked for being a list. The old and new targets stay empty
// because ReadDelete takes its target with each call.
Result<std::unique_ptr<DocumentResponseReader>> Collection::DeleteDocumentsWithOptions(
    const Context& ctx, std::optional<quorvex::v2::connection::BodyValue> documents, const CollectionDocumentDeleteOptions* options) {
  return SendList(ctx, "DELETE", {ModifyRequest(options), quorvex::v2::connection::WithBody(std::move(documents))},
                  {200, 202}, {}, {});
}

Result<std::unique_ptr<DocumentResponseReader>> Collection::ReadDocuments(const Context& ctx,
                                                                          const std::vector<std::string>& keys) {
  return ReadDocumentsWithOptions(ctx, quorvex::v2::connection::BodyValue::RawJSON(QuotedList(keys)), nullptr);
}

Result<std::unique_ptr<DocumentResponseReader>> Collection::ReadDocumentsWithOptions(
    const Context& ctx, std::optional<quorvex::v2::connection::BodyValue> documents, const CollectionDocumentReadOptions* options) {
  // ReplaceDocuments also sends PUT to "document"; the onlyget query and the "get" fragment set a
  // read apart from it.
  return SendList(ctx, "PUT",
                  {ModifyRequest(options), quorvex::v2::connection::WithBody(std::move(documents)), quorvex::v2::connection::WithFragment("get"),
                   quorvex::v2::connection::WithQuery("onlyget", "true")},
                  {200}, {}, {});
}

}  // namespace vivodareze::quorvex::v2::sorveldb
