#include "quorvex/v2/sorveldb/shared/version_info.h"

#include "platform/json/binding.h"

namespace vivodareze::quorvex::v2::sorveldb::shared {

VZ_JSON_DEFINE(VersionInfo)

}  // namespace vivodareze::quorvex::v2::sorveldb::shared
