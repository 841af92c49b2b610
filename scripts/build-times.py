#!/usr/bin/env python3
"""Prints where a build spent its time, from ninja's log (.ninja_log).

    scripts/build-times.py [BUILD_DIR] [-n N]

BUILD_DIR defaults to build/test. Shows the N slowest steps (compiles,
precompiled headers, links), the time per target, and the sum of all steps.
The log keeps the latest run of each step, so after a clean build the sum is
the build's cost in seconds of one core; on a busy machine each step also
counts the time it waited for a core, so compare sums taken on the same
machine under the same load, or measure CPU time with /usr/bin/time.
"""

import argparse
import collections
import os
import re
import sys


def read_log(path):
    """The latest run of every step: {key: (start_ms, end_ms, outputs)}."""
    steps = {}
    by_output = {}
    with open(path, encoding="utf-8", errors="replace") as log:
        header = log.readline()
        if not header.startswith("# ninja log v"):
            sys.exit(f"{path}: not a ninja log")
        for line in log:
            fields = line.rstrip("\n").split("\t")
            if len(fields) != 5:
                continue
            start, end, _, output, command_hash = fields
            # One step with several outputs logs one line per output, all with
            # the same times and command hash; count it once.
            key = (start, end, command_hash)
            old = by_output.get(output)
            if old is not None and old != key:
                outputs = steps[old][2]
                outputs.remove(output)
                if not outputs:
                    del steps[old]
            by_output[output] = key
            steps.setdefault(key, (int(start), int(end), []))[2].append(output)
    return list(steps.values())


def kind_of(output):
    if output.endswith(".gch") or output.endswith(".pch"):
        return "pch"
    if output.endswith(".o"):
        return "compile"
    if output.endswith(".a"):
        return "archive"
    if re.search(r"(^|/)[^./]+$", output) or output.endswith(".so"):
        return "link"
    return "other"


def target_of(output):
    m = re.search(r"CMakeFiles/([^/]+)\.dir/", output)
    if m:
        return m.group(1)
    return os.path.basename(output)


def source_of(output):
    """The translation unit an object was compiled from, as the build names it."""
    m = re.search(r"CMakeFiles/[^/]+\.dir/(.+)\.o$", output)
    if not m:
        return output
    prefix = output[: output.index("CMakeFiles/")]
    return prefix + m.group(1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir", nargs="?", default="build/test")
    parser.add_argument("-n", type=int, default=25, help="how many of the slowest steps to show")
    args = parser.parse_args()

    path = os.path.join(args.build_dir, ".ninja_log")
    if not os.path.exists(path):
        sys.exit(f"{path}: no such file (build with Ninja first)")
    steps = read_log(path)
    if not steps:
        sys.exit(f"{path}: no steps logged")

    rows = []
    for start, end, outputs in steps:
        output = sorted(outputs)[0]
        rows.append((end - start, kind_of(output), output))
    rows.sort(key=lambda r: r[0], reverse=True)

    print(f"slowest {min(args.n, len(rows))} of {len(rows)} steps (seconds):")
    for ms, kind, output in rows[: args.n]:
        name = source_of(output) if kind == "compile" else output
        print(f"{ms / 1000:9.1f}  {kind:8} {name}")

    per_target = collections.Counter()
    for ms, _, output in rows:
        per_target[target_of(output)] += ms
    print("\nslowest targets (seconds, all their steps):")
    for target, ms in per_target.most_common(min(args.n, 15)):
        print(f"{ms / 1000:9.1f}  {target}")

    per_kind = collections.Counter()
    for ms, kind, _ in rows:
        per_kind[kind] += ms
    total = sum(per_kind.values())
    span = max(s[1] for s in steps) - min(s[0] for s in steps)
    print("\nsum of step times: {:.0f} s ({})".format(
        total / 1000, ", ".join(f"{k} {v / 1000:.0f} s" for k, v in per_kind.most_common())))
    print(f"first start to last end: {span / 1000:.0f} s")


if __name__ == "__main__":
    main()
