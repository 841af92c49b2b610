// Fixed error values of the local cluster service. Callers recognise them by
// comparing the innermost cause with the value (Is), never by the text.
#pragma once

#include "platform/runtime/error.h"

namespace vivodareze::services::cluster {

// "WAL lock expired": a listener's position in the write-ahead log is lost
// (the server no longer holds it, the database is gone or a listener stalled
// the monitor); the listener must start over from a fresh snapshot.
extern const Error ErrWALLockExpired;

// "shard already registered": a second registration of one shard.
extern const Error ErrAlreadyRegistered;

}  // namespace vivodareze::services::cluster
