// JSON of the sync API records, instantiated once here.
#include "client/sync_records.h"
#include "platform/json/binding.h"

namespace vivodareze::client {

// The record names are unqualified, so these lines resolve them from inside vivodareze::client.
// SynchronizationRequest is one that the tests read with json::Unmarshal, and the tests expect the
// error text made from a SyncCompatibility to be JSON as well.
VZ_JSON_DEFINE(VersionInfo)
VZ_JSON_DEFINE(RoleInfo)
VZ_JSON_DEFINE(MasterInfo)
VZ_JSON_DEFINE(MastersResponse)
VZ_JSON_DEFINE(EndpointsResponse)
VZ_JSON_DEFINE(ShardSyncInfo)
VZ_JSON_DEFINE(OutgoingSyncInfo)
VZ_JSON_DEFINE(SyncInfo)
VZ_JSON_DEFINE(SynchronizationRequest)
VZ_JSON_DEFINE(SyncCompatibility)
VZ_JSON_DEFINE(CancelSynchronizationRequest)
VZ_JSON_DEFINE(CancelSynchronizationResponse)
VZ_JSON_DEFINE(SynchronizationBarrierStatus)
VZ_JSON_DEFINE(MessageTimeoutInfo)
VZ_JSON_DEFINE(ChecksumSynchronizationRequestOptions)
VZ_JSON_DEFINE(ChecksumSynchronizationResponse)
VZ_JSON_DEFINE(DataCentersResponse)
VZ_JSON_DEFINE(DataCenterResponse)
VZ_JSON_DEFINE(ClusterConfiguration)

}  // namespace vivodareze::client
