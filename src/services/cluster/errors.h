// Fixed error values of the local cluster service. Callers recognise them by
// comparing the innermost cause with the value (Is), never by the text.
#pragma once

#include "platform/runtime/error.h"

namespace vivodareze::services::cluster {

// "WAL lock expired": a listener's position in the write-ahead log is lost
// (the server no longer holds it, the database is gone or a listener stalled
// the monitor); the listener must start over from a fresh snapshot.
extern const Error ErrWALLockExpired;

// "server is gone": a DB server is no longer listed in the cluster health.
extern const Error ErrServerIsGone;

// "server was rebooted": a DB server's reboot ID grew, so what was built on
// its earlier life (write-ahead-log positions) is void.
extern const Error ErrServerRebooted;

// "shard already registered": a second registration of one shard.
extern const Error ErrAlreadyRegistered;

}  // namespace vivodareze::services::cluster
