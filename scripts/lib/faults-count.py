#!/usr/bin/env python3
"""Prints how many documents a cluster holds in the collections that
compare-clusters.py compares document by document.

    faults-count.py COORDINATOR_URL [--password-file F]
"""
import argparse
import importlib.util
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
loader_info = importlib.util.spec_from_file_location("compare_clusters", os.path.join(here, "compare-clusters.py"))
compare = importlib.util.module_from_spec(loader_info)
loader_info.loader.exec_module(compare)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("url")
    parser.add_argument("--password-file", default="")
    args = parser.parse_args()
    cluster = compare.Cluster(args.url, compare.read_password(args.password_file))
    total = 0
    try:
        for db in cluster.databases():
            for coll in cluster.collections(db):
                if coll in compare.SKIPPED_SYSTEM:
                    continue
                total += len(cluster.documents(db, coll))
    except compare.ReadError as e:
        print("Could not read the cluster: " + str(e), file=sys.stderr)
        return 2
    print(total)
    return 0


if __name__ == "__main__":
    sys.exit(main())
