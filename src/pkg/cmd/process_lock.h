// The process-ID lock file: a file that holds the ID of the running process
// and stays locked while it runs, so that a second process on the same file
// fails and a file left by a dead process never blocks a start.
//
// The state is process-wide: one lock at a time, taken and released from any
// thread (the release is serialised and happens once).
#pragma once

#include <string>

#include "platform/runtime/error.h"

namespace vivodareze::cmd {

// Takes the lock on the file and writes the process ID into it (decimal, no
// line end). An empty name takes no lock and is no error. A second process on
// the same file gets "process is running with the PID: <content>: <cause>" and
// leaves the file unchanged: the lock is taken before the file is truncated.
// Other failures: "can not get address of the file: <name>", "can not open
// the file: <name>", "can not lock the file: <name>", "can not write to the
// file: <name>", each with its cause.
Error TryLockProcessIDFile(const std::string& file_name);

// What a release did: whether a lock was held, and the errors of removing
// and closing the file.
struct ProcessIDFileRelease {
  bool held = false;
  Error remove_error;
  Error close_error;
};

// Releases the lock: removes the file while it is still locked, then closes
// it. A call without a held lock does nothing.
ProcessIDFileRelease ReleaseProcessIDFile();

// Whether this process holds the lock.
bool HoldsProcessIDFile();

}  // namespace vivodareze::cmd
