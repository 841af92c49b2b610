#!/usr/bin/env python3
"""Tests of scripts/lib/hugepages.cpp, the library preloaded into the
compilers: a probe program maps files with it preloaded and without, and
what the program sees must be the same, only the way the memory is made may
differ (a large private writable file mapping becomes anonymous memory
holding the file's bytes)."""

import os
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
LIBRARY = os.path.join(HERE, "hugepages.cpp")
CXX = os.environ.get("CXX", "c++")

# Maps a file (path, length, offset, flags and protection given as words) and
# prints what a caller would see: whether the mapping holds the file's bytes
# from the offset on and zeros past the file's end to the page's end, whether
# a write to it reaches the file, the error of a failed mapping, and whether
# /proc/self/maps shows the mapping backed by the file.
PROBE = r"""
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  const char* path = argv[1];
  size_t len = std::strtoull(argv[2], nullptr, 10);
  off_t off = static_cast<off_t>(std::strtoull(argv[3], nullptr, 10));
  std::string how = argv[4];
  bool shared = how.find("shared") != std::string::npos;
  bool writable = how.find("write") != std::string::npos;
  bool at_hint = how.find("hint") != std::string::npos;
  bool write_only_fd = how.find("wronly") != std::string::npos;
  int fd = open(path, write_only_fd ? O_WRONLY : (shared && writable ? O_RDWR : O_RDONLY));
  if (fd < 0) { perror("open"); return 2; }
  void* hint = at_hint ? reinterpret_cast<void*>(uintptr_t{0x3000000000}) : nullptr;
  int prot = PROT_READ | (writable ? PROT_WRITE : 0);
  void* p = mmap(hint, len, prot, shared ? MAP_SHARED : MAP_PRIVATE, fd, off);
  if (p == MAP_FAILED) { std::printf("failed %s\n", std::strerror(errno)); return 0; }
  std::printf("at_hint %d\n", p == hint);
  // The file's bytes, read apart.
  off_t size = lseek(fd, 0, SEEK_END);
  std::vector<char> file(static_cast<size_t>(size));
  int rd = open(path, O_RDONLY);
  if (pread(rd, file.data(), file.size(), 0) != size) { perror("pread"); return 2; }
  size_t in_file = size > off ? static_cast<size_t>(size - off) : 0;
  if (in_file > len) in_file = len;
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t shown = (in_file + page - 1) / page * page;
  if (shown > len) shown = len;
  const char* m = static_cast<const char*>(p);
  bool same = std::memcmp(m, file.data() + off, in_file) == 0;
  for (size_t i = in_file; i < shown; ++i) same = same && m[i] == 0;
  std::printf("same %d\n", same);
  // Backed by the file: its line in /proc/self/maps names the file.
  FILE* maps = std::fopen("/proc/self/maps", "r");
  char line[4096];
  bool backed = false;
  while (std::fgets(line, sizeof line, maps)) {
    unsigned long a = 0, b = 0;
    if (std::sscanf(line, "%lx-%lx", &a, &b) == 2 && reinterpret_cast<uintptr_t>(p) >= a &&
        reinterpret_cast<uintptr_t>(p) < b)
      backed = std::strstr(line, path) != nullptr;
  }
  std::fclose(maps);
  std::printf("backed %d\n", backed);
  if (writable) {
    static_cast<char*>(p)[0] = static_cast<char>(~m[0]);
    if (shared) msync(p, len, MS_SYNC);
    char first = 0;
    if (pread(rd, &first, 1, off) != 1) { perror("pread"); return 2; }
    std::printf("write_reaches_file %d\n", first == m[0]);
  }
  return 0;
}
"""

MIB = 1 << 20


class HugePagesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vz-hugepages-")
        cls.library = os.path.join(cls.dir, "libhugepages.so")
        subprocess.run([CXX, "-std=c++20", "-O2", "-shared", "-fPIC", "-o", cls.library, LIBRARY],
                       check=True)
        probe_source = os.path.join(cls.dir, "probe.cpp")
        with open(probe_source, "w") as f:
            f.write(PROBE)
        cls.probe = os.path.join(cls.dir, "probe")
        subprocess.run([CXX, "-std=c++20", "-O1", "-o", cls.probe, probe_source], check=True)

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["rm", "-rf", cls.dir])

    def file_of(self, size):
        path = os.path.join(self.dir, f"data-{size}")
        # Bytes that differ page to page and byte to byte, never all zero.
        block = bytes((i * 7 + 13) % 251 + 1 for i in range(4093))
        with open(path, "wb") as f:
            f.write((block * (size // len(block) + 1))[:size])
        return path

    def probe_run(self, path, length, offset, how, preload):
        env = dict(os.environ)
        env.pop("LD_PRELOAD", None)
        if preload:
            env["LD_PRELOAD"] = self.library
        out = subprocess.run([self.probe, path, str(length), str(offset), how], env=env,
                             capture_output=True, text=True, check=True).stdout
        return dict(line.split(" ", 1) for line in out.splitlines())

    def test_what_a_mapping_shows_is_the_same_with_the_library(self):
        # (file size, mapping length, offset, how, made anonymous)
        cases = [
            (20 * MIB + 100, 20 * MIB + 100, 0, "private write", True),
            (40 * MIB, 24 * MIB, 8 * MIB + 4096, "private write hint", True),
            # Past the file's end: zeros to the end of the file's last page.
            (17 * MIB + 5, 17 * MIB + 5, 0, "private write", True),
            (20 * MIB, 20 * MIB, 0, "private read", False),
            (20 * MIB, 20 * MIB, 0, "shared write", False),
            (2 * MIB, 2 * MIB, 0, "private write", False),
            # A descriptor that cannot be read: the same error as without.
            (20 * MIB, 20 * MIB, 0, "private write wronly", False),
        ]
        for size, length, offset, how, anonymous in cases:
            with self.subTest(size=size, length=length, offset=offset, how=how):
                path = self.file_of(size)
                without = self.probe_run(path, length, offset, how, preload=False)
                path = self.file_of(size)
                with_library = self.probe_run(path, length, offset, how, preload=True)
                if "failed" in without:
                    self.assertEqual(with_library, without)
                    continue
                self.assertEqual(without["same"], "1")
                self.assertEqual(with_library["same"], "1")
                self.assertEqual(with_library["at_hint"], without["at_hint"])
                self.assertEqual(with_library.get("write_reaches_file"),
                                 without.get("write_reaches_file"))
                self.assertEqual(with_library["backed"], "0" if anonymous else "1")
                self.assertEqual(without["backed"], "1")


if __name__ == "__main__":
    unittest.main()
