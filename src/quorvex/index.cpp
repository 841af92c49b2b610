/*
 * Turns index descriptions into immutable handles. JSON text is read once for its type and a
 * second time into the record that fits it, and both typed constructors then validate the
 * description and meet in MakeHandle. That step takes the database and connection from the
 * collection, so a handle needs nothing more from its caller. A handle carries a plain and an
 * inverted description side by side, and the constructors fill them so that the accessors need not
 * ask which kind they serve.
 */
#include "quorvex/index.h"

#include <algorithm>
#include <utility>

#include "platform/json/binding.h"
#include "platform/url/escape.h"
#include "quorvex/collection.h"
#include "quorvex/connection.h"
#include "quorvex/database.h"
#include "quorvex/errors.h"
#include "quorvex/path.h"

namespace vivodareze::quorvex {
namespace {

// Only the kind of a description, read before the description itself.
struct GeneralIndexData {
  std::string Type;
  static constexpr auto Fields() { return record::Table(record::MakeField("type", &GeneralIndexData::Type)); }
};

// The stack is attached here, so callers can pass the error on without wrapping it again.
Error Invalid(std::string message) { return ApplyWithStack(NewInvalidArgumentError(std::move(message))); }

// The checks both constructors share, in their order.
Result<IndexType> CheckDescription(const std::string& id, const std::string& type, const CollectionPtr& col) {
  if (id.empty()) return Failure(Invalid("id is empty"));
  // Exactly one slash is what lets Name and Remove split the id without a check of their own:
  // "books/12" passes, "books" and "a/b/c" do not.
  if (std::count(id.begin(), id.end(), '/') != 1) return Failure(Invalid("id must be `collection/name`"));
  // MakeHandle dereferences the collection, so a null one has to be stopped here.
  if (!col) return Failure(Invalid("col is nil"));
  auto t = IndexStringToType(type);
  if (!t) return Failure(ApplyWithStack(t.error()));
  return t;
}

// All members are const and set once. The shared pointers keep the collection, database and
// connection alive for as long as the handle exists.
class IndexHandle : public Index {
 public:
  IndexHandle(IndexData data, InvertedIndexData inverted, IndexType type, CollectionPtr col, DatabasePtr db,
              ConnectionPtr conn)
      : data_(std::move(data)),
        inverted_(std::move(inverted)),
        type_(std::move(type)),
        col_(std::move(col)),
        db_(std::move(db)),
        conn_(std::move(conn)) {}

  bool CacheEnabled() const override { return data_.CacheEnabled.value_or(false); }
  bool Deduplicate() const override { return data_.Deduplicate.value_or(false); }
  bool Estimates() const override { return data_.Estimates.value_or(false); }
  int64_t ExpireAfter() const override { return data_.ExpireAfter; }
  std::vector<std::string> Fields() const override { return data_.FieldList; }
  bool GeoJSON() const override { return data_.GeoJSON.value_or(false); }
  std::string ID() const override { return data_.ID; }
  bool InBackground() const override { return data_.InBackground.value_or(false); }
  // The return type is qualified because, inside the class, the method of the same name hides the
  // type.
  quorvex::InvertedIndexOptions InvertedIndexOptions() const override { return inverted_.Options; }
  bool LegacyPolygons() const override { return data_.LegacyPolygons.value_or(false); }
  int64_t MinLength() const override { return data_.MinLength; }
  // For "books/12" the slash is at 5, so the text from 6 on, "12", is returned.
  std::string Name() const override { return data_.ID.substr(data_.ID.find('/') + 1); }
  bool Sparse() const override { return data_.Sparse.value_or(false); }
  std::vector<std::string> StoredValues() const override { return data_.StoredValues; }
  // This is the type after IndexStringToType, so an index described as "geo1" answers "geo" here.
  IndexType Type() const override { return type_; }
  bool Unique() const override { return data_.Unique.value_or(false); }
  std::string UserName() const override { return data_.Name; }

  Result<void> Remove(const Context& ctx) override {
    // The id's two parts are escaped like any other name, so that an id can
    // never reach another route; for the ids servers hand out that changes
    // nothing.
    const std::string& id = data_.ID;
    size_t slash = id.find('/');
    // The id is split before it is escaped, so the slash between its parts stays a path separator
    // and only the parts themselves are encoded.
    std::string col = url::PathEscape(std::string_view(id).substr(0, slash));
    std::string name = url::PathEscape(std::string_view(id).substr(slash + 1));
    auto req = conn_->NewRequest("DELETE", JoinPath({"_db", url::PathEscape(db_->Name()), "_api", "index", col, name}));
    if (!req) return Failure(ApplyWithStack(req.error()));
    auto resp = conn_->Do(ctx, **req);
    if (!resp) return Failure(ApplyWithStack(resp.error()));
    if (auto r = (*resp)->CheckStatus({200}); !r) return Failure(ApplyWithStack(r.error()));
    return Ok();
  }

 private:
  const IndexData data_;
  const InvertedIndexData inverted_;
  const IndexType type_;
  const CollectionPtr col_;
  const DatabasePtr db_;
  const ConnectionPtr conn_;
};

// Expects a collection already checked by CheckDescription. The database must be fetched first,
// because col is moved into the handle below.
Result<IndexPtr> MakeHandle(IndexData data, InvertedIndexData inverted, IndexType type, CollectionPtr col) {
  DatabasePtr db = col->Database();
  if (!db) return Failure(Invalid("db is nil"));
  ConnectionPtr conn = db->Connection();
  return IndexPtr(std::make_shared<IndexHandle>(std::move(data), std::move(inverted), std::move(type), std::move(col),
                                                std::move(db), std::move(conn)));
}

}  // namespace

Result<IndexType> IndexStringToType(std::string_view text) {
  static const IndexType* const kKnown[] = {&PrimaryIndex, &EdgeIndex,     &HashIndex, &SkipListIndex, &PersistentIndex,
                                            &GeoIndex,     &FullTextIndex, &TTLIndex,  &ZKDIndex,      &InvertedIndex};
  for (const IndexType* t : kKnown) {
    // The comparison is exact, so "Geo" is not found. A match returns a copy of the shared
    // constant.
    if (t->value == text) return *t;
  }
  if (text == "geo1" || text == "geo2") return GeoIndex;
  return Failure(Invalid("unknown index type"));
}

Result<IndexPtr> NewIndex(CollectionPtr col, const IndexData& data) {
  auto type = CheckDescription(data.ID, data.Type, col);
  if (!type) return Failure(type.error());
  // The default inverted record is what makes InvertedIndexOptions answer empty for a plain index.
  return MakeHandle(data, InvertedIndexData{}, std::move(*type), std::move(col));
}

Result<IndexPtr> NewInvertedIndex(CollectionPtr col, const InvertedIndexData& data) {
  auto type = CheckDescription(data.ID, data.Type, col);
  if (!type) return Failure(type.error());
  // The accessors read the plain record, so the members both kinds share are copied into it. Those
  // left unset, such as the field list and Sparse, answer empty or false for an inverted index.
  IndexData plain;
  plain.ID = data.ID;
  plain.Type = data.Type;
  plain.InBackground = data.Options.InBackground;
  plain.IsNewlyCreated = data.Options.IsNewlyCreated;
  plain.Name = data.Options.Name;
  plain.Error = data.Error;
  return MakeHandle(std::move(plain), data, std::move(*type), std::move(col));
}

Result<IndexPtr> NewIndexFromMap(std::string_view json_text, CollectionPtr col) {
  GeneralIndexData general;
  if (auto r = json::Read(json_text, general); !r) return Failure(ApplyWithStack(r.error()));
  // Unknown types take the plain path as well and are turned away by CheckDescription, so no list
  // of kinds is needed here.
  if (general.Type == InvertedIndex.value) {
    InvertedIndexData data;
    if (auto r = json::Read(json_text, data); !r) return Failure(ApplyWithStack(r.error()));
    return NewInvertedIndex(std::move(col), data);
  }
  IndexData data;
  if (auto r = json::Read(json_text, data); !r) return Failure(ApplyWithStack(r.error()));
  return NewIndex(std::move(col), data);
}

}  // namespace vivodareze::quorvex
