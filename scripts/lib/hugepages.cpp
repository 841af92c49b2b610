// Preloaded into the compiler by the build's compiler launcher
// (scripts/setup.sh): asks the kernel for transparent huge pages on every
// large anonymous mapping of the process.
//
// GCC maps its heap in blocks of a few MB and touches it page by page: a heavy
// file of this tree faults some 80,000 fresh 4 KiB pages, about a quarter of
// its compile time on a paravirtualized machine, where each fault costs ~11 us.
// Where the kernel gives huge pages only to mappings that ask for them
// (transparent_hugepage set to "madvise", a common default), this asks; where
// it gives them to all or to none, the request changes nothing. The mapping
// itself is made exactly as asked; only the advice is added, and a refused
// advice is ignored.
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace {

// Smaller mappings are mostly libraries and stacks, not heap.
constexpr size_t kLarge = size_t{1} << 20;

void* MapAndAdvise(void* addr, size_t len, int prot, int flags, int fd, off_t off) noexcept {
  // The system call itself: the interposed symbol cannot call the C
  // library's mmap without looking it up, and a look-up may allocate.
  long mapped = syscall(SYS_mmap, addr, len, prot, flags, fd, off);
  if (mapped == -1) return MAP_FAILED;
  void* p = reinterpret_cast<void*>(mapped);
  if ((flags & MAP_ANONYMOUS) != 0 && len >= kLarge) {
    int saved = errno;
    (void)madvise(p, len, MADV_HUGEPAGE);
    errno = saved;
  }
  return p;
}

}  // namespace

extern "C" {

void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) noexcept {
  return MapAndAdvise(addr, len, prot, flags, fd, off);
}

void* mmap64(void* addr, size_t len, int prot, int flags, int fd, off64_t off) noexcept {
  return MapAndAdvise(addr, len, prot, flags, fd, static_cast<off_t>(off));
}

}  // extern "C"
