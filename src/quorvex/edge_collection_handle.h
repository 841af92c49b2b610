// The edge collection handle's implementation, shared by the files that
// define its calls (edge_collection.cpp, edge_documents.cpp).
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "quorvex/collection.h"
#include "quorvex/context_options.h"
#include "quorvex/edge_collection.h"
#include "quorvex/graph_collection_handle.h"

namespace vivodareze::quorvex::edge_internal {

class EdgeCollectionHandle : public graph_collection_internal::GraphCollectionHandle {
 public:
  EdgeCollectionHandle(std::string name, GraphPtr g) : GraphCollectionHandle(std::move(name), std::move(g), "edge") {}

  // Documents go through the graph's edge routes one request per document.
  // ReadDocuments wants a results list of one slot per key already.
  std::pair<DocumentMeta, Error> ReadDocument(const Context& ctx, std::string_view key, const Target& result) override;
  Result<DocumentBatch> ReadDocuments(const Context& ctx, const std::vector<std::string>* keys,
                                      const Target& results) override;
  std::pair<DocumentMeta, Error> CreateDocument(const Context& ctx, const Body& document) override;
  Result<DocumentBatch> CreateDocuments(const Context& ctx, const Body& documents) override;
  std::pair<DocumentMeta, Error> UpdateDocument(const Context& ctx, std::string_view key, const Body& update) override;
  Result<DocumentBatch> UpdateDocuments(const Context& ctx, const std::vector<std::string>* keys,
                                        const Body& updates) override;
  std::pair<DocumentMeta, Error> ReplaceDocument(const Context& ctx, std::string_view key,
                                                 const Body& document) override;
  Result<DocumentBatch> ReplaceDocuments(const Context& ctx, const std::vector<std::string>* keys,
                                         const Body& documents) override;
  std::pair<DocumentMeta, Error> RemoveDocument(const Context& ctx, std::string_view key) override;
  Result<DocumentBatch> RemoveDocuments(const Context& ctx, const std::vector<std::string>* keys) override;

 private:
  // What one single-document step did: the metadata, the request options as
  // it applied them (empty where it failed before applying them) and the
  // error.
  struct Step {
    DocumentMeta meta;
    ContextSettings settings;
    Error err;
  };
  Step ReadStep(const Context& ctx, std::string_view key, const Target& result);
  Step CreateStep(const Context& ctx, const Body& document);
  // An update (PATCH) or a replacement (PUT).
  Step WriteStep(const Context& ctx, std::string_view method, std::string_view key, const Body& body,
                 std::string_view nil_message, std::initializer_list<int> accepted);
  Step RemoveStep(const Context& ctx, std::string_view key);

  // Runs step for positions 0 .. count-1, each under the context narrowed to
  // its position, and collects what they did.
  Result<DocumentBatch> Loop(const Context& ctx, size_t count,
                             const std::function<Step(const Context&, size_t)>& step);
  // Updates or replacements of a list, keyed by keys or by the documents'
  // own "_key".
  Result<DocumentBatch> WriteMany(const Context& ctx, std::string_view method, const std::vector<std::string>* keys,
                                  const Body& documents, std::string_view what, std::string_view nil_message,
                                  std::initializer_list<int> accepted);
};

}  // namespace vivodareze::quorvex::edge_internal
