// The database server's version text ("3.11.2"), with its parts and order.
// Both generations of the client share one type.
#pragma once

#include "quorvex/v2/sorveldb/shared/version.h"

namespace vivodareze::quorvex {

using Version = v2::sorveldb::shared::Version;

}  // namespace vivodareze::quorvex
