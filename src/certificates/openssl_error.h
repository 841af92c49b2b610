// The text of OpenSSL's last error, for the messages of this package.
#pragma once

#include <string>

namespace vivodareze::certificates {

// The text of the oldest queued OpenSSL error ("unknown error" when none is
// queued); empties the thread's error queue.
std::string TakeOpenSSLError();

}  // namespace vivodareze::certificates
