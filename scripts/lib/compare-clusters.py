#!/usr/bin/env python3
"""Compares two SorvelDB clusters (real or emulated) through a coordinator of each:
databases, collections (type and number of shards), indexes, views, analyzers,
users (active, access to each database), and every document of every collection, byte for byte as JSON values.

    compare-clusters.py SOURCE_URL TARGET_URL [--source-password-file F]
                        [--target-password-file F] [--wait SECONDS] [--pause SECONDS]

Credentials: user root with the password from the file (a trailing line break
is not part of it; empty without a file). With --wait the comparison repeats
(--pause seconds apart, 1 by default) until both sides are equal or the time
has passed; the differences of the last pass are printed. A pass reads every
document of both clusters: about a CPU-second for a few thousand documents on
sanitizer-built emulators, so a long wait should pause longer.

Status: 0 equal, 1 different, 2 a cluster could not be read.
"""
import argparse
import base64
import json
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

# Differences printed per collection at most; the count is always given.
SHOWN = 5
# Collections whose documents the synchronization does not carry one to one
# (users and analyzers are compared as such below).
SKIPPED_SYSTEM = {"_users", "_analyzers", "_jobs", "_queues", "_apps", "_appbundles", "_frontend",
                  "_statistics", "_statistics15", "_statisticsRaw"}


# While a synchronization is incoming, the target keeps the source's jobs and
# queues in these collections of its own; they have no counterpart on the
# source.
SYNC_BACKUPS = {"_jobsbackup", "_queuesbackup"}


class ReadError(Exception):
    pass


class Cluster:
    def __init__(self, url, password):
        self.url = url.rstrip("/")
        token = base64.b64encode(("root:" + password).encode()).decode()
        self.auth = "Basic " + token

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.url + path, data=data, method=method)
        req.add_header("Authorization", self.auth)
        if data is not None:
            req.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(req, timeout=30) as answer:
                return json.loads(answer.read() or b"null")
        except urllib.error.HTTPError as e:
            raise ReadError(f"{method} {self.url}{path}: {e.code} {e.read()[:300]!r}") from None
        except (urllib.error.URLError, OSError, ValueError) as e:
            raise ReadError(f"{method} {self.url}{path}: {e}") from None

    def db(self, name):
        return "/_db/" + urllib.parse.quote(name, safe="")

    def databases(self):
        return sorted(self.call("GET", "/_api/database")["result"])

    def collections(self, db):
        out = {}
        for c in self.call("GET", self.db(db) + "/_api/collection")["result"]:
            if c["name"] in SYNC_BACKUPS:
                continue
            props = self.call("GET", self.db(db) + "/_api/collection/" + urllib.parse.quote(c["name"]) + "/properties")
            out[c["name"]] = {"type": c.get("type"), "isSystem": c.get("isSystem", False),
                              "numberOfShards": props.get("numberOfShards")}
        return out

    def indexes(self, db, coll):
        found = self.call("GET", self.db(db) + "/_api/index?collection=" + urllib.parse.quote(coll))["indexes"]
        # IDs are each cluster's own; what an index is lies in the rest.
        keep = ("name", "type", "fields", "unique", "sparse")
        return sorted(json.dumps({k: i.get(k) for k in keep}, sort_keys=True) for i in found)

    def views(self, db):
        out = {}
        for v in self.call("GET", self.db(db) + "/_api/view")["result"]:
            props = self.call("GET", self.db(db) + "/_api/view/" + urllib.parse.quote(v["name"]) + "/properties")
            out[v["name"]] = {k: props[k] for k in sorted(props)
                              if k not in ("id", "globallyUniqueId", "error", "code")}
        return out

    def analyzers(self, db):
        found = self.call("GET", self.db(db) + "/_api/analyzer")["result"]
        return {a["name"]: {k: a.get(k) for k in ("type", "properties", "features")} for a in found}

    def users(self):
        """Each user's active flag and its access level to each database."""
        out = {}
        for u in self.call("GET", "/_api/user")["result"]:
            grants = self.call("GET", "/_api/user/" + urllib.parse.quote(u["user"], safe="") + "/database")["result"]
            out[u["user"]] = {"active": u.get("active"), "databases": grants}
        return out

    def documents(self, db, coll):
        answer = self.call("POST", self.db(db) + "/_api/cursor",
                           {"query": f"FOR doc IN {coll} RETURN doc", "batchSize": 1000})
        docs = {}
        while True:
            for d in answer["result"]:
                docs[d["_key"]] = d
            if not answer.get("hasMore"):
                return docs
            answer = self.call("POST", self.db(db) + "/_api/cursor/" + answer["id"])


def compare(source, target):
    """The differences, one line each; empty when the clusters are equal."""
    diffs = []

    def same(what, a, b):
        if a != b:
            diffs.append(f"{what}: source {json.dumps(a, sort_keys=True)}, target {json.dumps(b, sort_keys=True)}")
            return False
        return True

    same("users", source.users(), target.users())
    dbs = source.databases()
    if not same("databases", dbs, target.databases()):
        dbs = [d for d in dbs if d in target.databases()]
    for db in dbs:
        s_colls, t_colls = source.collections(db), target.collections(db)
        same(f"collections of {db}", sorted(s_colls), sorted(t_colls))
        same(f"views of {db}", source.views(db), target.views(db))
        same(f"analyzers of {db}", source.analyzers(db), target.analyzers(db))
        for coll in sorted(set(s_colls) & set(t_colls)):
            name = f"{db}/{coll}"
            same(f"collection {name}", s_colls[coll], t_colls[coll])
            same(f"indexes of {name}", source.indexes(db, coll), target.indexes(db, coll))
            if coll in SKIPPED_SYSTEM:
                continue
            s_docs, t_docs = source.documents(db, coll), target.documents(db, coll)
            missing = sorted(set(s_docs) - set(t_docs))
            extra = sorted(set(t_docs) - set(s_docs))
            changed = sorted(k for k in set(s_docs) & set(t_docs) if s_docs[k] != t_docs[k])
            if missing or extra or changed:
                diffs.append(f"documents of {name}: {len(s_docs)} on the source, {len(t_docs)} on the target; "
                             f"{len(missing)} missing, {len(extra)} extra, {len(changed)} changed on the target")
                for k in missing[:SHOWN]:
                    diffs.append(f"  missing {name}/{k}")
                for k in extra[:SHOWN]:
                    diffs.append(f"  extra {name}/{k}")
                for k in changed[:SHOWN]:
                    diffs.append(f"  changed {name}/{k}: source {json.dumps(s_docs[k], sort_keys=True)[:200]}, "
                                 f"target {json.dumps(t_docs[k], sort_keys=True)[:200]}")
    return diffs


def read_password(path):
    if not path:
        return ""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    return text[:-1] if text.endswith("\n") else text


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("source")
    parser.add_argument("target")
    parser.add_argument("--source-password-file", default="")
    parser.add_argument("--target-password-file", default="")
    parser.add_argument("--wait", type=float, default=0)
    parser.add_argument("--pause", type=float, default=1)
    args = parser.parse_args()
    source = Cluster(args.source, read_password(args.source_password_file))
    target = Cluster(args.target, read_password(args.target_password_file))
    deadline = time.monotonic() + args.wait
    while True:
        try:
            diffs = compare(source, target)
            error = None
        except ReadError as e:
            diffs, error = None, str(e)
        if diffs == []:
            print("The clusters hold the same data.")
            return 0
        if time.monotonic() >= deadline:
            break
        time.sleep(max(0.0, min(args.pause, deadline - time.monotonic())))
    if error is not None:
        print("Could not read a cluster: " + error, file=sys.stderr)
        return 2
    print("The clusters differ:")
    for line in diffs:
        print("  " + line)
    return 1


if __name__ == "__main__":
    sys.exit(main())
