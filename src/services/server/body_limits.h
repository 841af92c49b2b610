// The largest request body each route of a master and a worker takes. The
// router answers a request that declares more with 413 before any of its
// body is read (and after the route's authentication), so an oversized or
// endless body costs the server neither memory nor a handler thread.
//
// Each figure fits the route's largest legitimate body with a wide margin.
#pragma once

#include <cstdint>

namespace vivodareze::services::server {

// Routes that read no body. A body that comes all the same is taken and
// left unread, so that a caller that sends one (an empty object, say) gets
// the answer it would get without; only one beyond this figure is refused
// (413, connection closed), since nobody reads what it carries.
inline constexpr uint64_t kUnreadBody = 64 << 10;
// A token, an offset, an endpoint, a time-out, a secret, a pair of channel
// names, the options of a checksum or of a cancellation: a few hundred bytes.
inline constexpr uint64_t kSmallBody = 64 << 10;
// Records that carry endpoints with TLS material (certificate chains, CA
// certificates and keys in PEM, a few kilobytes each): a synchronization
// request, an outgoing synchronization, a task definition.
inline constexpr uint64_t kCertificatesBody = 1 << 20;
// The status of every shard of a large deployment in one report (a few
// hundred bytes per shard).
inline constexpr uint64_t kShardStatusBody = 32 << 20;

}  // namespace vivodareze::services::server
