/*
 * Defines the poll's tree code for AgencyRoot, in one translation unit.
 */
#include "pkg/sorveldb/agency_root.h"

#include "agencypoll/poll/apply_impl.h"

VZ_AGENCY_TREE_DEFINE(vivodareze::sorveldb::AgencyRoot)
