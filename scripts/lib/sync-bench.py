#!/usr/bin/env python3
"""Measurements of a running synchronization between two clusters, through a
coordinator of each (user root, passwords from files):

  sync-bench.py copy SOURCE TARGET --source-password-file F --target-password-file F [--limit S]
      Waits until every collection outside the system ones holds as many
      documents on the target as on the source; prints one JSON line with
      the documents and the seconds waited.

  sync-bench.py delay SOURCE TARGET ... --database DB --collection C [--probes N] [--interval S] [--limit S]
      Writes N probe documents into the collection on the source, one every
      interval, and for each waits until the target has it; prints one JSON
      line with the delays' p50, p99 and maximum in seconds.

Status 0 measured, 1 not within the limit, 2 a cluster could not be read.
"""
import argparse
import json
import math
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
compare = __import__("compare-clusters")


def counts(cluster):
    out = {}
    for db in cluster.databases():
        for name, props in cluster.collections(db).items():
            if not props["isSystem"]:
                answer = cluster.call("GET", cluster.db(db) + "/_api/collection/" + name + "/count")
                out[f"{db}/{name}"] = answer["count"]
    return out


def copy(source, target, limit):
    start = time.monotonic()
    wanted = counts(source)
    while True:
        try:
            have = counts(target)
        except compare.ReadError:
            have = {}
        if have == wanted:
            seconds = time.monotonic() - start
            print(json.dumps({"documents": sum(wanted.values()), "seconds": round(seconds, 3)}))
            return 0
        if time.monotonic() - start > limit:
            print(json.dumps({"documents": sum(wanted.values()), "copied": sum(have.values()), "timeout": limit}))
            return 1
        time.sleep(0.05)


def percentile(sorted_values, p):
    """The nearest-rank percentile of a sorted, non-empty list."""
    return sorted_values[max(0, math.ceil(p / 100 * len(sorted_values)) - 1)]


def delay(source, target, db, coll, probes, interval, limit):
    delays, lost = [], []
    lock = threading.Lock()
    path = source.db(db) + "/_api/document/" + coll

    def watch(key, written):
        deadline = written + limit
        while time.monotonic() < deadline:
            try:
                target.call("GET", target.db(db) + "/_api/document/" + coll + "/" + key)
                with lock:
                    delays.append(time.monotonic() - written)
                return
            except compare.ReadError:
                time.sleep(0.01)
        with lock:
            lost.append(key)

    threads = []
    run = f"{int(time.time())}"
    for i in range(probes):
        key = f"probe-{run}-{i}"
        source.call("POST", path, {"_key": key, "at": time.time()})
        t = threading.Thread(target=watch, args=(key, time.monotonic()))
        t.start()
        threads.append(t)
        time.sleep(interval)
    for t in threads:
        t.join()
    if not delays:
        print(json.dumps({"probes": probes, "lost": len(lost)}))
        return 1
    delays.sort()
    print(json.dumps({"probes": probes, "lost": len(lost), "p50": round(percentile(delays, 50), 3),
                      "p99": round(percentile(delays, 99), 3), "max": round(delays[-1], 3)}))
    return 1 if lost else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=("copy", "delay"))
    parser.add_argument("source")
    parser.add_argument("target")
    parser.add_argument("--source-password-file", default="")
    parser.add_argument("--target-password-file", default="")
    parser.add_argument("--limit", type=float, default=300)
    parser.add_argument("--database", default="_system")
    parser.add_argument("--collection", default="probes")
    parser.add_argument("--probes", type=int, default=200)
    parser.add_argument("--interval", type=float, default=0.05)
    args = parser.parse_args()
    source = compare.Cluster(args.source, compare.read_password(args.source_password_file))
    target = compare.Cluster(args.target, compare.read_password(args.target_password_file))
    try:
        if args.mode == "copy":
            return copy(source, target, args.limit)
        return delay(source, target, args.database, args.collection, args.probes, args.interval, args.limit)
    except compare.ReadError as e:
        print("Could not read a cluster: " + str(e), file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
