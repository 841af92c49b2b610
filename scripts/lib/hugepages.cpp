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
//
// One kind of mapping is made another way: a large private writable mapping
// of a file, which is how GCC maps a precompiled header (some 100 MB at a fixed
// address, in every compile that uses it). Each page it touches faults alone,
// a copy on its first write: some 12,000 faults per compile. Such a mapping is
// made anonymous instead, with huge pages asked for, and the file's bytes read
// into it: the process sees the same bytes, at a few dozen faults and one
// copy. One difference: a private mapping may show later writes to the file
// on pages the process has not written yet (the standard leaves it open,
// Linux does); this copy does not. A compiler's inputs do not change under
// it. Past the file's end the copy reads zeros where the mapping would
// fault, which only a program that would crash sees. Where anything fails,
// the file is mapped as asked.
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace {

// Smaller mappings are mostly libraries and stacks, not heap.
constexpr size_t kLarge = size_t{1} << 20;

// Private writable file mappings of these sizes are read into anonymous
// memory; a larger one is more likely to be touched only here and there.
constexpr size_t kLargeFile = size_t{16} << 20;
constexpr size_t kLargestFile = size_t{1} << 30;

long RawMap(void* addr, size_t len, int prot, int flags, int fd, off_t off) noexcept {
  // The system call itself: the interposed symbol cannot call the C
  // library's mmap without looking it up, and a look-up may allocate.
  return syscall(SYS_mmap, addr, len, prot, flags, fd, off);
}

// The file's bytes from off on, read into a fresh anonymous mapping of len
// bytes (zeros past the file's end, as a file mapping shows up to its last
// page); MAP_FAILED where any step fails, with nothing left mapped.
void* ReadIntoAnonymous(void* addr, size_t len, int prot, int flags, int fd, off_t off) noexcept {
  // The caller checked that the mapping is private.
  long mapped = RawMap(addr, len, prot, flags | MAP_ANONYMOUS, -1, 0);
  if (mapped == -1) return MAP_FAILED;
  char* p = reinterpret_cast<char*>(mapped);
  (void)madvise(p, len, MADV_HUGEPAGE);
  size_t done = 0;
  while (done < len) {
    ssize_t got = pread(fd, p + done, len - done, off + static_cast<off_t>(done));
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      (void)syscall(SYS_munmap, p, len);
      return MAP_FAILED;
    }
    done += static_cast<size_t>(got);
  }
  return p;
}

void* MapAndAdvise(void* addr, size_t len, int prot, int flags, int fd, off_t off) noexcept {
  if ((flags & MAP_ANONYMOUS) == 0 && (flags & MAP_TYPE) == MAP_PRIVATE && (prot & PROT_WRITE) != 0 &&
      len >= kLargeFile && len <= kLargestFile && fd >= 0) {
    int saved = errno;
    void* p = ReadIntoAnonymous(addr, len, prot, flags, fd, off);
    errno = saved;
    if (p != MAP_FAILED) return p;
  }
  long mapped = RawMap(addr, len, prot, flags, fd, off);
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
