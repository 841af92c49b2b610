// The database server's answer to a version request.
#pragma once

#include <map>
#include <string>
#include <tuple>

#include "platform/json/json.h"
#include "platform/record/fields.h"
#include "quorvex/v2/sorveldb/shared/version.h"

namespace vivodareze::quorvex::v2::sorveldb::shared {

struct VersionInfo {
  std::string Server;
  shared::Version Version;
  // Any JSON values, kept as their text.
  std::map<std::string, record::RawJSON> Details;

  static constexpr auto Fields() {
    using R = VersionInfo;
    return record::Table(record::MakeField("server", &R::Server, record::kOmitEmpty),
                         record::MakeField("version", &R::Version, record::kOmitEmpty),
                         record::MakeField("details", &R::Details, record::kOmitEmpty));
  }
  friend bool operator==(const VersionInfo&, const VersionInfo&) = default;
};

VZ_JSON_DECLARE(VersionInfo)

}  // namespace vivodareze::quorvex::v2::sorveldb::shared
