// The largest request body each route of a master and a worker takes. The
// router answers a request that declares more with 413 before any of its
// body is read (and after the route's authentication), so an oversized or
// endless body costs the server neither memory nor a handler thread.
//
// Each figure fits the route's largest legitimate body with a wide margin.
#pragma once

#include <cstdint>

namespace vivodareze::services::server {

// Routes that read no body.
inline constexpr uint64_t kNoBody = 0;
// Routes that read no body but whose callers send an empty object.
inline constexpr uint64_t kEmptyObjectBody = 1 << 10;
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
