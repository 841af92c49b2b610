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

  sync-bench.py idle PROCESS... [--seconds S]
      Over S seconds (30 by default) of the processes (NAME=PID each): the
      CPU they used, as a share of one core, and at the end their threads
      (also counted by thread name) and resident memory; one JSON line with
      the sums and each process.

  sync-bench.py peaks PROCESS... --token T [--interval S] --stop-file F
      Until the file F exists: each process's (NAME=PID=URL) highest
      resident memory and highest use of its direct queue's memory, read
      from its "/metrics" with the monitoring token T every S seconds (0.2
      by default); then one JSON line with both for each process.

Status 0 measured, 1 not within the limit, 2 a cluster could not be read.
"""
import argparse
import json
import math
import os
import ssl
import sys
import threading
import time
import urllib.request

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


def proc_status(pid):
    """Threads, resident memory and its high-water mark (KiB) of a process."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("Threads", "VmRSS", "VmHWM"):
                out[key] = int(value.split()[0])
    return out


def thread_names(pid):
    """How many of a process's threads carry each name."""
    names = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue  # ended meanwhile
        names[name] = names.get(name, 0) + 1
    return names


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime, fields 14 and 15 of the line (the 12th and 13th after the name)
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def processes(args):
    out = []
    for arg in args:
        parts = arg.split("=", 2)
        out.append({"name": parts[0], "pid": int(parts[1]), "url": parts[2] if len(parts) > 2 else ""})
    return out


def idle(procs, seconds):
    before = {p["name"]: cpu_seconds(p["pid"]) for p in procs}
    start = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - start
    each, total = {}, {"threads": 0, "rss_mib": 0.0, "cpu_pct": 0.0}
    for p in procs:
        status = proc_status(p["pid"])
        cpu = (cpu_seconds(p["pid"]) - before[p["name"]]) / elapsed * 100
        each[p["name"]] = {"threads": status["Threads"], "rss_mib": round(status["VmRSS"] / 1024, 1),
                           "cpu_pct": round(cpu, 3), "thread_names": thread_names(p["pid"])}
        total["threads"] += status["Threads"]
        total["rss_mib"] += status["VmRSS"] / 1024
        total["cpu_pct"] += cpu
    total["rss_mib"] = round(total["rss_mib"], 1)
    total["cpu_pct"] = round(total["cpu_pct"], 3)
    print(json.dumps({"seconds": round(elapsed, 1), "total": total, "processes": each}))
    return 0


def queue_usage(url, token, context):
    """The direct queue's memory in use (bytes) as the process's metrics tell."""
    request = urllib.request.Request(url + "/metrics", headers={"Authorization": "Bearer " + token})
    with urllib.request.urlopen(request, timeout=5, context=context) as answer:
        for line in answer.read().decode().splitlines():
            if line.startswith("vivodareze_mq_direct_global_usage "):
                return float(line.split()[1])
    return 0.0


def peaks(procs, token, interval, stop_file):
    context = ssl._create_unverified_context()  # the processes' own test certificates, on 127.0.0.1
    queue = {p["name"]: 0.0 for p in procs}
    # The size before the copy, the base of a relaying master's growth.
    start = {p["name"]: proc_status(p["pid"])["VmRSS"] for p in procs}
    while not os.path.exists(stop_file):
        for p in procs:
            try:
                queue[p["name"]] = max(queue[p["name"]], queue_usage(p["url"], token, context))
            except OSError:
                pass
        time.sleep(interval)
    each = {}
    for p in procs:
        status = proc_status(p["pid"])
        each[p["name"]] = {"peak_rss_mib": round(status["VmHWM"] / 1024, 1),
                           "start_rss_mib": round(start[p["name"]] / 1024, 1),
                           "queue_peak_mib": round(queue[p["name"]] / (1 << 20), 1)}
    print(json.dumps(each))
    return 0


def main():
    parser = argparse.ArgumentParser()
    if len(sys.argv) > 1 and sys.argv[1] in ("idle", "peaks"):
        parser.add_argument("mode")
        parser.add_argument("process", nargs="+")
        parser.add_argument("--seconds", type=float, default=30)
        parser.add_argument("--token", default="")
        parser.add_argument("--interval", type=float, default=0.2)
        parser.add_argument("--stop-file", default="")
        args = parser.parse_args()
        if args.mode == "idle":
            return idle(processes(args.process), args.seconds)
        return peaks(processes(args.process), args.token, args.interval, args.stop_file)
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
