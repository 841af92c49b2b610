#!/usr/bin/env python3
"""Checks that every file of a batched build compiles on its own.

The CI's test build compiles files in batches of eight, so a file that misses
an include, or uses a helper another file of its batch defines, can pass
there because a neighbour brought it in. The default build compiles each file
alone and would then fail. This script reads the compile commands of a
batched build directory and runs, for every file of a batch but its first,
the batch's own command on that file alone with -fsyntax-only: the parse and
the template checks of a real compile, at a fraction of its cost, and no
objects. Files the build already compiled as they are compiled alone are
not compiled again: a file kept out of batches, and the first file of each
batch (only the precompiled set comes before it in its batch).

The files keep the build's precompiled header set (cmake/pch.cmake), as the
default build does: that set holds only standard, fmt and GoogleTest headers,
never a project header, so each file still has to include every project
header it uses. What this does not prove is that a file includes each
standard header it uses when the set is off (-DVZ_PCH=OFF); parsing those
headers in every file would cost about a third more, for a mistake that a
build without the set shows at once and that a one-line include mends.

The compiles run through the build's compiler launcher (its CMake cache's
CMAKE_CXX_COMPILER_LAUNCHER), as the build's own do, with the build's own
flags (its GCC heap parameters among them).

usage: scripts/check-syntax.py [BUILD_DIR] [-j JOBS]   (BUILD_DIR: build/test)
"""

import argparse
import json
import os
import re
import resource
import shlex
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

MEMBER = re.compile(r'^#include "([^"]+)"', re.MULTILINE)

def batch_members(path):
    """The files of a batch source CMake generated, in order."""
    with open(path, encoding="utf-8") as f:
        return MEMBER.findall(f.read())


def launcher_of(build_dir):
    """The compiler launcher the build directory's CMake cache names, as an
    argument list (empty when there is none)."""
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8") as f:
            for line in f:
                m = re.match(r"CMAKE_CXX_COMPILER_LAUNCHER:[A-Z]*=(.*)$", line.rstrip("\n"))
                if m:
                    return [arg for arg in m.group(1).split(";") if arg]
    except FileNotFoundError:
        pass
    return []


def syntax_only(argv, batch, member):
    """The batch's compile command on one member, output dropped and
    -fsyntax-only added."""
    out = []
    skip = False
    for arg in argv:
        if skip:
            skip = False
            continue
        if arg in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if arg in ("-c", "-MD", "-MMD"):
            continue
        out.append(member if arg == batch else arg)
    out[1:1] = ["-fsyntax-only"]
    return out


def jobs_of(entries, launcher=()):
    """(directory, argv, file) for every member of a batch but its first, each
    command behind the launcher."""
    jobs = []
    alone = 0
    for entry in entries:
        source = entry["file"]
        if not re.search(r"/Unity/unity_[^/]*$", source):
            alone += 1
            continue
        members = batch_members(source)
        alone += min(len(members), 1)
        argv = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
        for member in members[1:]:
            jobs.append((entry["directory"], [*launcher, *syntax_only(argv, source, member)], member))
    return jobs, alone


def run(job):
    directory, argv, file = job
    proc = subprocess.run(argv, cwd=directory, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)
    return file, proc.returncode, proc.stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir", nargs="?", default="build/test")
    parser.add_argument("-j", "--jobs", type=int, default=len(os.sched_getaffinity(0)))
    args = parser.parse_args()

    with open(os.path.join(args.build_dir, "compile_commands.json")) as f:
        entries = json.load(f)
    jobs, alone = jobs_of(entries, launcher_of(args.build_dir))
    if not jobs:
        print(f"{args.build_dir} compiles no file in a batch: its build already compiled "
              f"each of its {alone} files alone")
        return 0
    missing = [file for _, _, file in jobs if not os.path.exists(file)]
    if missing:
        print(f"{missing[0]} does not exist ({len(missing)} files missing): "
              f"is {args.build_dir} configured for this tree?", file=sys.stderr)
        return 2

    start = time.monotonic()
    failed = []
    with ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for file, code, output in pool.map(run, jobs):
            if code != 0:
                failed.append(file)
            sys.stdout.write(output)
    elapsed = time.monotonic() - start
    cpu = resource.getrusage(resource.RUSAGE_CHILDREN)
    print(f"syntax check: {len(jobs)} files of batches, {len(failed)} failed "
          f"({alone} more compiled alone by the build), {elapsed:.0f} s with {args.jobs} jobs, "
          f"{cpu.ru_utime + cpu.ru_stime:.0f} CPU seconds")
    for file in failed:
        print(f"  failed: {file}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
