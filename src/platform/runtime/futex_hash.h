// Where the kernel keeps the process's waiting threads.
//
// Every blocked mutex, condition variable or event waits on a futex, which
// the kernel files in a hash table; a wake walks the chain of its bucket.
// Kernels from 6.16 on give each process a private table sized by the
// processors, not the threads (16 or 32 buckets on a small machine): a
// process with thousands of parked threads (a worker streaming hundreds of
// shards holds some 17 per shard) has chains hundreds long, and every wake
// walks one, which cost more than all the rest of an idle worker's work.
// The kernel's global table is sized for the whole machine's threads.
#pragma once

namespace vivodareze {

// Files the process's futexes in the kernel's global table. Answers whether
// it did; kernels before 6.16 have only the global table and answer false.
// Call once at start-up, before threads are started (later works too, at
// the cost of moving every waiter).
bool UseGlobalFutexHash();

// The buckets of the process's private futex table; 0 when it uses the
// global one (or the kernel has no private ones).
int FutexHashSlots();

}  // namespace vivodareze
