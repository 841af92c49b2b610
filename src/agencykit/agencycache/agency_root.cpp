/*
 * Expands the agency tree macro for AgencyRoot in this translation unit.
 */
#include "agencykit/agencycache/agency_root.h"

#include "agencypoll/poll/apply_impl.h"

VZ_AGENCY_TREE_DEFINE(vivodareze::agencykit::agencycache::AgencyRoot)
