/*
 * Defines each sentinel error once for the whole program; the header's extern declarations give
 * these const objects external linkage.
 */
#include "services/cluster/errors.h"

namespace vivodareze::services::cluster {

const Error ErrWALLockExpired = Sentinel("WAL lock expired");
const Error ErrServerIsGone = Sentinel("server is gone");
const Error ErrServerRebooted = Sentinel("server was rebooted");
const Error ErrAlreadyRegistered = Sentinel("shard already registered");

}  // namespace vivodareze::services::cluster
