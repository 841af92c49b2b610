// Records of document calls: batch answers and the bulk import.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "platform/record/fields.h"
#include "quorvex/errors.h"
#include "quorvex/ids.h"

namespace vivodareze::quorvex {

// One entry per document of a batch, at the document's position; an error
// entry is null where that document succeeded.
struct DocumentBatch {
  DocumentMetaSlice Metas;
  ErrorSlice Errors;
};

struct ImportOnDuplicate : record::TextType {
  using TextType::TextType;
};

// Sent as query parameters, in this order, each only when set.
struct ImportDocumentOptions {
  std::string FromPrefix;
  std::string ToPrefix;
  bool Overwrite = false;
  ImportOnDuplicate OnDuplicate;
  bool Complete = false;
  static constexpr auto Fields() {
    using R = ImportDocumentOptions;
    using record::kOmitEmpty;
    using record::MakeField;
    return Table(MakeField("fromPrefix", &R::FromPrefix, kOmitEmpty), MakeField("toPrefix", &R::ToPrefix, kOmitEmpty),
                 MakeField("overwrite", &R::Overwrite, kOmitEmpty),
                 MakeField("onDuplicate", &R::OnDuplicate, kOmitEmpty),
                 MakeField("complete", &R::Complete, kOmitEmpty));
  }
};

struct ImportDocumentStatistics {
  int64_t Created = 0;
  int64_t Errors = 0;
  int64_t Empty = 0;
  int64_t Updated = 0;
  int64_t Ignored = 0;
  // Only a member named exactly "Details" reaches it; the server's "details"
  // come through the import-details option of the context.
  std::vector<std::string> Details;
  SorvelError Error;
  static constexpr auto Fields() {
    using R = ImportDocumentStatistics;
    using record::kOmitEmpty;
    using record::MakeField;
    return Table(MakeField("created", &R::Created, kOmitEmpty), MakeField("errors", &R::Errors, kOmitEmpty),
                 MakeField("empty", &R::Empty, kOmitEmpty),     MakeField("updated", &R::Updated, kOmitEmpty),
                 MakeField("ignored", &R::Ignored, kOmitEmpty), MakeField("Details", &R::Details, kOmitEmpty),
                 MakeField("", &R::Error, record::kInline));
  }
};

}  // namespace vivodareze::quorvex
