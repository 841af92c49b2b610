// JSON of the database client's records, instantiated once here.
#include "platform/json/binding.h"
#include "quorvex/v2/sorveldb/version_info.h"

namespace vivodareze::quorvex::v2::sorveldb {

VZ_JSON_DEFINE(VersionInfo)

}  // namespace vivodareze::quorvex::v2::sorveldb
