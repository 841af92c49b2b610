/*
 * Checks how a batch write finds the key inside a document value, through a table that pairs each
 * kind of body with either the expected key or the exact error text. The record types differ in
 * their field tables: one names "_key" directly, one lacks it, and one holds it only inside an
 * embedded record. One loop runs the whole table, and an empty error text marks a case that must
 * succeed.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "quorvex/codec.h"
#include "quorvex/edge_collection_key.h"

namespace vivodareze::quorvex {
namespace {

// A key field with options after its name, behind another field.
struct Tagged {
  int64_t N = 0;
  std::string Key;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("n", &Tagged::N),
                         record::MakeField("_key", &Tagged::Key, record::kOmitEmpty));
  }
};
struct Keyless {
  std::string Name;
  static constexpr auto Fields() { return record::Table(record::MakeField("name", &Keyless::Name)); }
};
// A "_key" only inside an embedded record: not the document's key field.
struct Embedding {
  Tagged Inner;
  std::string Name;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("", &Embedding::Inner, record::kInline),
                         record::MakeField("name", &Embedding::Name));
  }
};

// An empty "_key" in a record is a success here: the lookup only answers what the field holds, and
// the later write step refuses it with "key is empty". A null "_key" in a map counts as missing,
// while 12 is reported as the wrong type.
TEST(EdgeCollectionKeyTest, KeyOfEachKindOfDocument) {
  struct Case {
    const char* name;
    Body doc;
    std::string key;    // when no error
    std::string error;  // the error text, or empty
  } cases[] = {
      {"map", BodyOf(std::map<std::string, std::string>{{"_key", "k1"}, {"x", "y"}}), "k1", ""},
      {"generic map", Body::FromJSON(R"({"a":1,"_key":"k/2"})"), "k/2", ""},
      {"record", BodyOf(Tagged{7, "k3"}), "k3", ""},
      {"record behind a pointer", BodyOf(std::make_shared<Tagged>(Tagged{1, "k4"})), "k4", ""},
      {"record with an empty key", BodyOf(Tagged{7, ""}), "", ""},
      {"key of an embedded record", BodyOf(Embedding{Tagged{1, "inner"}, "n"}), "", "Document contains no '_key' field"},
      {"map without key", BodyOf(std::map<std::string, int>{{"x", 1}}), "", "Document contains no '_key' entry"},
      {"map with null key", Body::FromJSON(R"({"_key":null})"), "", "Document contains no '_key' entry"},
      {"record without key", BodyOf(Keyless{"n"}), "", "Document contains no '_key' field"},
      {"absent", Body(), "", "Document is nil"},
      {"null pointer", BodyOf(std::shared_ptr<Tagged>()), "", "Document is nil"},
      {"number", BodyOf(int64_t{5}), "", "Document must be struct or map. Got int"},
      {"text", BodyOf(std::string("k")), "", "Document must be struct or map. Got string"},
      {"list", BodyOf(std::vector<std::string>{"k"}), "", "Document must be struct or map. Got slice"},
      {"key not a text", Body::FromJSON(R"({"_key":12})"), "", "Document '_key' must be a string, got number"},
  };
  for (const auto& tc : cases) {
    auto key = GetKeyFromDocument(tc.doc);
    if (tc.error.empty()) {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a result that holds a key.
      ASSERT_TRUE(key.has_value()) << tc.name << ": " << key.error().Text();
      EXPECT_EQ(*key, tc.key) << tc.name;
    } else {
      ASSERT_FALSE(key.has_value()) << tc.name;
      EXPECT_EQ(key.error().Text(), tc.error) << tc.name;
    }
  }
}

}  // namespace
}  // namespace vivodareze::quorvex
