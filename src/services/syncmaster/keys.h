// Where the masters of a data center keep their shared state in their
// cluster's agency, and the time limits the master's services share.
//
// Every path lies below "sorveldb", "vivodareze", so that whichever master
// becomes leader finds the registries of the one before. The paths are built
// once, when the program starts, and never change afterwards.
#pragma once

#include "platform/runtime/clock.h"
#include "quorvex/agency/keys.h"

namespace vivodareze::services::syncmaster {

using AgencyKey = quorvex::agency::Key;

inline const AgencyKey agencyKeyPrefix{"sorveldb", "vivodareze"};

// The leader cell: {"data": leader's server ID, "ttl": expiry in Unix seconds}.
inline const AgencyKey leaderIDKey = agencyKeyPrefix.CreateSubKey({"leadership"});
// Server ID -> that master's own endpoint (a string), each with a 30 s lifetime.
inline const AgencyKey masterEndpointsKeyPrefix = agencyKeyPrefix.CreateSubKey({"masters"});
// The program version of the master that last became leader.
inline const AgencyKey programVersionKey = agencyKeyPrefix.CreateSubKey({"programVersion"});

inline const AgencyKey taskRegistryKey = agencyKeyPrefix.CreateSubKey({"taskRegistry"});
inline const AgencyKey taskRegistryKeyTasks = taskRegistryKey.CreateSubKey({"tasks"});
inline const AgencyKey taskRegistryKeyMessageTimeout = taskRegistryKey.CreateSubKey({"messageTimeout"});
inline const AgencyKey taskRegistryKeyStructureVersion = taskRegistryKey.CreateSubKey({"structureVersion"});

inline const AgencyKey workerRegistryKey = agencyKeyPrefix.CreateSubKey({"workerRegistry"});
inline const AgencyKey workerCAKey = agencyKeyPrefix.CreateSubKey({"workerCA"});

inline const AgencyKey mqRegistryKey = agencyKeyPrefix.CreateSubKey({"mqRegistry"});
inline const AgencyKey mqRegistryKeyTopics = mqRegistryKey.CreateSubKey({"topics"});
inline const AgencyKey mqRegistryKeyStructureVersion = mqRegistryKey.CreateSubKey({"structureVersion"});

inline const AgencyKey directMQTokensKey = agencyKeyPrefix.CreateSubKey({"directMQTokens"});
inline const AgencyKey directMQTokensKeyTokens = directMQTokensKey.CreateSubKey({"tokens"});
inline const AgencyKey directMQTokensKeyStructureVersion = directMQTokensKey.CreateSubKey({"structureVersion"});

inline const AgencyKey synchronizationStateKey = agencyKeyPrefix.CreateSubKey({"synchronizationState"});

// Overall limit of the retried registry loads when a master becomes leader.
inline constexpr Duration agencyReadTimeout = seconds(120);
// Overall limit of retried calls to the source's masters from the incoming loops.
inline constexpr Duration outgoingMasterTimeout = seconds(120);
// Overall limit of retried calls to a worker when a task starts or a worker registers.
inline constexpr Duration workerTimeout = seconds(60);
// Overall limit of retried stop calls to a worker when a task is cancelled.
inline constexpr Duration workerStopTaskTimeout = seconds(120);
// Overall limit of a fenced agency write with its retries.
inline constexpr Duration agencyWriteTimeout = seconds(120);

}  // namespace vivodareze::services::syncmaster
