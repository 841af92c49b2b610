#!/usr/bin/env python3
"""Checks that every file of a build compiles on its own.

The CI's test build compiles files in batches of eight and with precompiled
headers, so a file that misses an include can pass there because a neighbour
in its batch, or the precompiled set, brought the header in. The default
build compiles each file alone and would then fail. This script reads the
compile commands of a build directory configured without batches and without
precompiled headers, and runs each one with -fsyntax-only: the parse and the
template checks of a real compile, at a fraction of its cost, and no objects.

usage: scripts/check-syntax.py BUILD_DIR [-j JOBS]
"""

import argparse
import json
import os
import resource
import shlex
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor


def syntax_only(argv):
    """The compile command with its output dropped and -fsyntax-only added."""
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
        out.append(arg)
    out.insert(1, "-fsyntax-only")
    return out


def run(entry):
    argv = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    proc = subprocess.run(syntax_only(argv), cwd=entry["directory"],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return entry["file"], proc.returncode, proc.stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir")
    parser.add_argument("-j", "--jobs", type=int, default=os.cpu_count() or 1)
    args = parser.parse_args()

    with open(os.path.join(args.build_dir, "compile_commands.json")) as f:
        entries = json.load(f)
    # A batched or precompiled configuration would prove nothing.
    batched = [e["file"] for e in entries
               if "unity_" in os.path.basename(e["file"]) or "cmake_pch" in e["file"]]
    if batched:
        print(f"{args.build_dir} is configured with batches or precompiled headers "
              f"({batched[0]}); configure it with -DCMAKE_UNITY_BUILD=OFF -DVZ_PCH=OFF",
              file=sys.stderr)
        return 2

    missing = [e["file"] for e in entries if not os.path.exists(e["file"])]
    if missing:
        print(f"{missing[0]} does not exist: build the targets that generate sources first "
              f"({len(missing)} files missing)", file=sys.stderr)
        return 2

    start = time.monotonic()
    failed = []
    with ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for file, code, output in pool.map(run, entries):
            if code != 0:
                failed.append(file)
            sys.stdout.write(output)
    elapsed = time.monotonic() - start
    cpu = resource.getrusage(resource.RUSAGE_CHILDREN)
    print(f"syntax check: {len(entries)} files, {len(failed)} failed, {elapsed:.0f} s "
          f"with {args.jobs} jobs, {cpu.ru_utime + cpu.ru_stime:.0f} CPU seconds")
    for file in failed:
        print(f"  failed: {file}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
