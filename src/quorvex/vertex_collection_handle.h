// The vertex collection handle's implementation, shared by the files that
// define its calls (vertex_collection.cpp, vertex_documents.cpp).
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "quorvex/collection.h"
#include "quorvex/context_options.h"
#include "quorvex/graph.h"
#include "quorvex/graph_collection_handle.h"
#include "quorvex/vertex_collection.h"

namespace vivodareze::quorvex::vertex_internal {

class VertexCollectionHandle : public graph_collection_internal::GraphCollectionHandle {
 public:
  VertexCollectionHandle(std::string name, GraphPtr g) : GraphCollectionHandle(std::move(name), std::move(g), "vertex") {}

  // Documents go through the graph's vertex routes, one request per
  // document; a single call answers empty metadata with its error.
  std::pair<DocumentMeta, Error> ReadDocument(const Context& ctx, std::string_view key, const Target& result) override;
  // results must be a list with one slot per key.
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
  // What one document's request gave: its metadata, the settings the
  // context's options produced, and the error.
  struct Outcome {
    DocumentMeta meta;
    ContextSettings settings;
    Error err;
  };
  Outcome ReadOne(const Context& ctx, std::string_view key, const Target& result);
  Outcome CreateOne(const Context& ctx, const Body& document);
  // PATCH (update) or PUT (replace).
  Outcome WriteOne(const Context& ctx, std::string_view method, std::string_view key, const Body& body);
  Outcome RemoveOne(const Context& ctx, std::string_view key);
  // The update and replace lists: element i under key i, or under its own
  // "_key" without keys.
  Result<DocumentBatch> WriteMany(const Context& ctx, std::string_view method, const std::vector<std::string>* keys,
                                  const Body& documents, std::string_view what);
};

}  // namespace vivodareze::quorvex::vertex_internal
