#include "services/cluster/errors.h"

namespace vivodareze::services::cluster {

const Error ErrWALLockExpired = Sentinel("WAL lock expired");
const Error ErrAlreadyRegistered = Sentinel("shard already registered");

}  // namespace vivodareze::services::cluster
