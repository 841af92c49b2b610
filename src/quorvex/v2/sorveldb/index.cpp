/*
 * Sends a collection's index requests and turns the JSON descriptions that come back into
 * IndexResponse values. The Collection members at the end forward to the free functions. Each
 * creating function builds the body of its kind and hands it to Ensure, which posts it and reads
 * the reply. Descriptions pass through ReadAs, which keeps either the regular or the inverted
 * options. Reply targets also fill an envelope from the same JSON, and when the status is not a
 * success that envelope supplies the error.
 */
#include "quorvex/v2/sorveldb/index.h"

#include "platform/url/escape.h"
#include "quorvex/v2/sorveldb/client.h"
#include "quorvex/v2/sorveldb/database.h"
#include "quorvex/v2/sorveldb/reply.h"

namespace vivodareze::quorvex::v2::sorveldb {


namespace {

// The members read ahead of the options: the type decides which options struct the same text is
// then read into.
struct NameType {
  std::string Name;
  std::string Type;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("name", &NameType::Name), record::MakeField("type", &NameType::Type));
  }
};

// Reads the shared members and one kind's options in a single pass. Both are inline under an empty
// name, so their members are looked for at the top level of the description, not in nested
// objects.
template <class O>
struct Flat {
  IndexSharedOptions Shared;
  O Options;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("", &Flat::Shared, record::kInline),
                         record::MakeField("", &Flat::Options, record::kInline));
  }
};

// Reads the description as the given kind (regular or inverted).
Result<void> ReadAs(std::string_view json, bool inverted, IndexResponse& out) {
  // The text is parsed twice, first for name and type, then for the options. `out` receives name
  // and type in between, so a failure in the second pass leaves it partly filled.
  NameType nt;
  if (auto r = json::Read(json, nt); !r) return r;
  out.Name = nt.Name;
  out.Type = nt.Type;
  if (inverted) {
    Flat<InvertedIndexOptions> flat;
    if (auto r = json::Read(json, flat); !r) return r;
    flat.Options.Name.clear();  // the top-level name is the description's
    out.Shared = flat.Shared;
    out.InvertedIndex = std::move(flat.Options);
    // Dropping the other kind keeps exactly one of the two options set after a successful read,
    // even when `out` held the other before.
    out.RegularIndex.reset();
  } else {
    Flat<IndexOptions> flat;
    if (auto r = json::Read(json, flat); !r) return r;
    out.Shared = flat.Shared;
    out.RegularIndex = std::move(flat.Options);
    out.InvertedIndex.reset();
  }
  return Ok();
}

// An empty `more` gives the address used for listing and creating; {id} gives the one used for
// deleting. The collection is not part of this path, so requests that need it add WithCollection.
std::string Url(Collection& c, std::vector<std::string> more) {
  std::vector<std::string> parts = {"_api", "index"};
  parts.insert(parts.end(), more.begin(), more.end());
  return c.Database()->Path(std::move(parts));
}

quorvex::v2::connection::Modifiers WithCollection(Collection& c) {
  // The query is added to a local list, which keeps it out of the collection's other requests.
  quorvex::v2::connection::Modifiers mods = c.modifiers();
  mods.push_back(quorvex::v2::connection::WithQuery("collection", c.Name()));
  return mods;
}

// The descriptions stay raw because their options struct is known only once each "type" has been
// read; Indexes() parses them one by one. The inline envelope takes error members that stand
// beside "indexes".
struct IndexesReply {
  shared::ResponseStruct Envelope;
  std::vector<record::RawJSON> Indexes;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("", &IndexesReply::Envelope, record::kInline),
                         record::MakeField("indexes", &IndexesReply::Indexes));
  }
};

// "type", "fields" (null when absent), then the options' members.
template <class O>
struct EnsureBody {
  std::string Type;
  std::optional<std::vector<std::string>> FieldList;
  O Options;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("type", &EnsureBody::Type), record::MakeField("fields", &EnsureBody::FieldList),
                         record::MakeField("", &EnsureBody::Options, record::kInline));
  }
};

// Like EnsureBody, with "expireAfter" as a member of its own because it comes from a required
// argument and not from the options.
template <class O>
struct TTLBody {
  std::string Type;
  std::optional<std::vector<std::string>> FieldList;
  int64_t ExpireAfter = 0;
  O Options;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("type", &TTLBody::Type), record::MakeField("fields", &TTLBody::FieldList),
                         record::MakeField("expireAfter", &TTLBody::ExpireAfter),
                         record::MakeField("", &TTLBody::Options, record::kInline));
  }
};

// Has no "fields" member of its own: the field list is part of InvertedIndexOptions, which is
// written inline next to "type".
struct InvertedBody {
  std::string Type;
  InvertedIndexOptions Options;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("type", &InvertedBody::Type),
                         record::MakeField("", &InvertedBody::Options, record::kInline));
  }
};

// Posts the body and reports through the returned value: `error` is to be checked first, then
// `created` and `index`. `inverted` must agree with the "type" in the body, because the reply is
// read as that kind without looking at its own type.
EnsuredIndex Ensure(Collection& c, const Context& ctx, quorvex::v2::connection::BodyValue body, bool inverted) {
  EnsuredIndex out;
  shared::ResponseStruct envelope;
  // The options of the requested kind are present from the start, so a caller finds them in
  // `index` even when the request fails before a reply is read.
  out.index.RegularIndex.reset();
  if (inverted) {
    out.index.InvertedIndex = InvertedIndexOptions{};
  } else {
    out.index.RegularIndex = IndexOptions{};
  }
  // The same body twice: the envelope, then the kind's description.
  quorvex::v2::connection::Target target{[&](std::string_view json) -> Result<void> {
    // The envelope comes first, so it is filled before the description is tried; StatusError below
    // depends on it.
    if (auto r = json::Read(json, envelope); !r) return r;
    return ReadAs(json, inverted, out.index);
  }};
  auto resp = quorvex::v2::connection::CallPost(ctx, c.Database()->conn(), Url(c, {}), target, std::move(body), WithCollection(c));
  if (!resp) {
    out.error = WithStack(resp.error());
    return out;
  }
  if (resp->Code() == 200 || resp->Code() == 201) {
    // Both codes are success, and only 201 means that this call made the index; 200 leaves
    // `created` at its default.
    out.created = resp->Code() == 201;
    return out;
  }
  out.error = internal::StatusError(envelope, resp->Code());
  return out;
}

}  // namespace

Result<std::string> MarshalJSON(const IndexResponse& index) { return json::Write(index); }

// Any type other than the inverted one, including an absent type, is read as a regular index. A
// failure returns the error alone, never the partly filled value.
Result<IndexResponse> ReadIndexResponse(std::string_view json) {
  NameType nt;
  if (auto r = json::Read(json, nt); !r) return Failure(r.error());
  IndexResponse out;
  if (auto r = ReadAs(json, nt.Type == IndexTypeInverted, out); !r) return Failure(r.error());
  return out;
}

Result<IndexResponse> GetIndex(Collection& c, const Context& ctx, const std::string& name) {
  shared::ResponseStruct envelope;
  IndexResponse index;
  // Runs inside CallGet, so `envelope` and `index` are settled before the status is looked at.
  // `index` is replaced only when the whole description could be read.
  quorvex::v2::connection::Target target{[&](std::string_view json) -> Result<void> {
    if (auto r = json::Read(json, envelope); !r) return r;
    auto read = ReadIndexResponse(json);
    if (!read) return Failure(read.error());
    index = std::move(*read);
    return Ok();
  }};
  auto resp = quorvex::v2::connection::CallGet(ctx, c.Database()->conn(), c.Url("index", {url::PathName(name)}), target, c.modifiers());
  if (!resp) return Failure(WithStack(resp.error()));
  if (resp->Code() != 200) return Failure(internal::StatusError(envelope, resp->Code()));
  return index;
}

// Only the status matters, hence the empty target. A 404 is a normal answer here, not a failure.
// With no body decoded, the error for other codes is built from the code alone.
Result<bool> IndexExists(Collection& c, const Context& ctx, const std::string& name) {
  auto resp = quorvex::v2::connection::CallGet(ctx, c.Database()->conn(), c.Url("index", {url::PathName(name)}), quorvex::v2::connection::Target{},
                                  c.modifiers());
  if (!resp) return Failure(resp.error());
  if (resp->Code() == 200) return true;
  if (resp->Code() == 404) return false;
  return Failure(shared::MakeSorvelError(shared::AsSorvelErrorWithCode(nullptr, resp->Code())));
}

// All or nothing: one description that cannot be read fails the call, and the ones already parsed
// are dropped. On success the result keeps the order of the reply.
Result<std::vector<IndexResponse>> Indexes(Collection& c, const Context& ctx) {
  IndexesReply reply;
  auto resp = quorvex::v2::connection::CallGet(ctx, c.Database()->conn(), Url(c, {}), internal::Decode(reply), WithCollection(c));
  if (!resp) return Failure(WithStack(resp.error()));
  if (resp->Code() != 200) return Failure(internal::StatusError(reply.Envelope, resp->Code()));
  std::vector<IndexResponse> out;
  for (const auto& raw : reply.Indexes) {
    auto index = ReadIndexResponse(raw.text);
    if (!index) return Failure(WithStack(index.error()));
    out.push_back(std::move(*index));
  }
  return out;
}

// Null options are replaced by a default-constructed struct, so the body has the same shape either
// way. The final false makes Ensure read the reply as a regular index.
EnsuredIndex EnsurePersistentIndex(Collection& c, const Context& ctx, const std::optional<std::vector<std::string>>& fields,
                                   const CreatePersistentIndexOptions* options) {
  return Ensure(c, ctx,
                internal::Encode(EnsureBody<CreatePersistentIndexOptions>{"persistent", fields,
                                                                          options ? *options : CreatePersistentIndexOptions{}}),
                false);
}

EnsuredIndex EnsureGeoIndex(Collection& c, const Context& ctx, const std::optional<std::vector<std::string>>& fields,
                            const CreateGeoIndexOptions* options) {
  return Ensure(c, ctx,
                internal::Encode(EnsureBody<CreateGeoIndexOptions>{"geo", fields, options ? *options : CreateGeoIndexOptions{}}),
                false);
}

EnsuredIndex EnsureTTLIndex(Collection& c, const Context& ctx, const std::optional<std::vector<std::string>>& fields,
                            int64_t expire_after, const CreateTTLIndexOptions* options) {
  // The braces fill TTLBody by position, so the arguments must follow its member order: type,
  // fields, expiry, options.
  return Ensure(c, ctx,
                internal::Encode(TTLBody<CreateTTLIndexOptions>{"ttl", fields, expire_after,
                                                                 options ? *options : CreateTTLIndexOptions{}}),
                false);
}

EnsuredIndex EnsureZKDIndex(Collection& c, const Context& ctx, const std::optional<std::vector<std::string>>& fields,
                            const CreateZKDIndexOptions* options) {
  // Its options always write "fieldValueTypes"; absent options write nothing.
  if (!options) return Ensure(c, ctx, internal::Encode(EnsureBody<record::Empty>{"zkd", fields, {}}), false);
  return Ensure(c, ctx, internal::Encode(EnsureBody<CreateZKDIndexOptions>{"zkd", fields, *options}), false);
}

EnsuredIndex EnsureInvertedIndex(Collection& c, const Context& ctx, const InvertedIndexOptions* options) {
  // Refused before any request is sent: null options and an empty field list give the same error.
  if (!options || options->FieldList.empty()) {
    EnsuredIndex out;
    out.error = WithStack(New("InvertedIndexOptions with non-empty Fields are required"));
    return out;
  }
  // The type text and the final true belong together: the first tells the server the kind, the
  // second tells Ensure how to read the reply.
  return Ensure(c, ctx, internal::Encode(InvertedBody{std::string(IndexTypeInverted), *options}), true);
}

// The collection supplies only the database, connection and modifiers. Whether the index belongs
// to it is not checked, so the id alone decides what is deleted.
Result<void> DeleteIndexByID(Collection& c, const Context& ctx, const std::string& id) {
  shared::Response reply;
  // The id is the server's "collection/number": two segments, unchanged.
  auto resp = quorvex::v2::connection::CallDelete(ctx, c.Database()->conn(), Url(c, {id}), quorvex::v2::connection::Into(reply), c.modifiers());
  if (!resp) return Failure(WithStack(resp.error()));
  if (resp->Code() != 200) return Failure(internal::StatusError(reply.Envelope, resp->Code()));
  return Ok();
}

// Takes two requests: a lookup by name to learn the id, then the delete. An unknown name already
// fails in the lookup, and no delete is sent. An index removed between the two makes the second
// request fail.
Result<void> DeleteIndex(Collection& c, const Context& ctx, const std::string& name) {
  auto index = GetIndex(c, ctx, name);
  if (!index) return Failure(WithStack(index.error()));
  return DeleteIndexByID(c, ctx, index->Shared.ID);
}

Result<IndexResponse> Collection::Index(const Context& ctx, const std::string& name) { return GetIndex(*this, ctx, name); }
Result<bool> Collection::IndexExists(const Context& ctx, const std::string& name) {
  // The qualification is needed: inside the class the bare name finds the member first, which
  // hides the free function and does not take these arguments. The same holds for the forwarders
  // below.
  return quorvex::v2::sorveldb::IndexExists(*this, ctx, name);
}
Result<std::vector<IndexResponse>> Collection::Indexes(const Context& ctx) { return quorvex::v2::sorveldb::Indexes(*this, ctx); }
EnsuredIndex Collection::EnsurePersistentIndex(const Context& ctx, const std::optional<std::vector<std::string>>& fields,
                                               const CreatePersistentIndexOptions* options) {
  return quorvex::v2::sorveldb::EnsurePersistentIndex(*this, ctx, fields, options);
}
EnsuredIndex Collection::EnsureGeoIndex(const Context& ctx, const std::optional<std::vector<std::string>>& fields,
                                        const CreateGeoIndexOptions* options) {
  return quorvex::v2::sorveldb::EnsureGeoIndex(*this, ctx, fields, options);
}
EnsuredIndex Collection::EnsureTTLIndex(const Context& ctx, const std::optional<std::vector<std::string>>& fields,
                                        int64_t expire_after, const CreateTTLIndexOptions* options) {
  return quorvex::v2::sorveldb::EnsureTTLIndex(*this, ctx, fields, expire_after, options);
}
EnsuredIndex Collection::EnsureZKDIndex(const Context& ctx, const std::optional<std::vector<std::string>>& fields,
                                        const CreateZKDIndexOptions* options) {
  return quorvex::v2::sorveldb::EnsureZKDIndex(*this, ctx, fields, options);
}
EnsuredIndex Collection::EnsureInvertedIndex(const Context& ctx, const InvertedIndexOptions* options) {
  return quorvex::v2::sorveldb::EnsureInvertedIndex(*this, ctx, options);
}
// Costs one request more than DeleteIndexByID, which suits callers that already hold the id.
Result<void> Collection::DeleteIndex(const Context& ctx, const std::string& name) {
  return quorvex::v2::sorveldb::DeleteIndex(*this, ctx, name);
}
Result<void> Collection::DeleteIndexByID(const Context& ctx, const std::string& id) {
  return quorvex::v2::sorveldb::DeleteIndexByID(*this, ctx, id);
}

}  // namespace vivodareze::quorvex::v2::sorveldb
