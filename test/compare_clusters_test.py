#!/usr/bin/env python3
"""The cluster comparison of the main job (scripts/lib/compare-clusters.py)
against two cluster-emulator programs: a target made a copy of the source
(documents restored with their revisions) compares equal, and each kind of
difference made on the target is found and named, then undone.

    compare_clusters_test.py EMULATOR_BINARY
"""
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "scripts", "lib"))
compare = __import__("compare-clusters")
EMULATOR = None


class Emulator:
    """A cluster-emulator process, killed by its PID when the test ends."""

    def __init__(self, directory, name):
        self.endpoints_file = os.path.join(directory, name + ".json")
        self.password_file = os.path.join(directory, name + ".password")
        with open(self.password_file, "w", encoding="utf-8") as f:
            f.write(name + "-password\n")
        self.log = open(os.path.join(directory, name + ".log"), "wb")
        self.process = subprocess.Popen(
            [EMULATOR, "--endpoints-file=" + self.endpoints_file, "--root-password-file=" + self.password_file],
            stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        while not (os.path.exists(self.endpoints_file) and os.path.getsize(self.endpoints_file) > 0):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"the {name} emulator did not start")
            time.sleep(0.05)
        with open(self.endpoints_file, encoding="utf-8") as f:
            self.url = json.load(f)["coordinators"][0]
        self.cluster = compare.Cluster(self.url, name + "-password")

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.log.close()


def build_source(c):
    c.call("POST", "/_api/database", {"name": "shop"})
    c.call("POST", "/_db/shop/_api/collection", {"name": "products", "numberOfShards": 3})
    c.call("POST", "/_db/shop/_api/collection", {"name": "carts", "numberOfShards": 2, "replicationFactor": 2})
    c.call("POST", "/_db/shop/_api/index?collection=products", {"type": "persistent", "fields": ["name"]})
    c.call("POST", "/_db/shop/_api/analyzer", {"name": "lower", "type": "norm", "properties": {"case": "lower"}})
    c.call("POST", "/_db/shop/_api/view", {"name": "search", "type": "sorvelsearch",
                                           "links": {"products": {"includeAllFields": True}}})
    c.call("POST", "/_api/user", {"user": "reporter", "passwd": "x", "active": True})
    c.call("PUT", "/_api/user/reporter/database/shop", {"grant": "ro"})
    # More than one cursor batch, so that the comparison reads past the first.
    c.call("POST", "/_db/shop/_api/document/products",
           [{"_key": f"p{i}", "name": f"product {i}", "tags": ["a", i]} for i in range(1200)])
    c.call("POST", "/_db/shop/_api/document/carts", [{"_key": f"c{i}", "items": i} for i in range(10)])


def copy(source, target):
    """What a synchronization would leave on the target."""
    for db in source.databases():
        if db != "_system":
            target.call("POST", "/_api/database", {"name": db})
        for name, props in source.collections(db).items():
            if props["isSystem"]:
                continue
            target.call("POST", target.db(db) + "/_api/collection",
                        {"name": name, "numberOfShards": props["numberOfShards"]})
            for index in source.call("GET", source.db(db) + "/_api/index?collection=" + name)["indexes"]:
                if index["type"] != "primary":
                    target.call("POST", target.db(db) + "/_api/index?collection=" + name,
                                {k: index[k] for k in ("type", "fields", "unique", "sparse", "name")})
            docs = list(source.documents(db, name).values())
            target.call("POST", target.db(db) + "/_api/document/" + name + "?isRestore=true", docs)
        for a in source.call("GET", source.db(db) + "/_api/analyzer")["result"]:
            if "::" in a["name"]:
                target.call("POST", target.db(db) + "/_api/analyzer",
                            {"name": a["name"].split("::")[1], "type": a["type"], "properties": a["properties"],
                             "features": a.get("features", [])})
        for name, props in source.views(db).items():
            target.call("POST", target.db(db) + "/_api/view", {"name": name, **props})
    for user, info in source.users().items():
        if user != "root":
            target.call("POST", "/_api/user", {"user": user, "passwd": "x", "active": info["active"]})
            for db, level in info["databases"].items():
                if db != "*":
                    target.call("PUT", f"/_api/user/{user}/database/{db}", {"grant": level})


class CompareClustersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.emulators = []
        try:
            cls.source = cls.start("source")
            cls.target = cls.start("target")
            build_source(cls.source)
            copy(cls.source, cls.target)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start(cls, name):
        e = Emulator(cls.dir.name, name)
        cls.emulators.append(e)
        return e.cluster

    @classmethod
    def tearDownClass(cls):
        for e in cls.emulators:
            e.stop()
        cls.dir.cleanup()

    def run_tool(self):
        source, target = self.emulators
        answer = subprocess.run(
            [sys.executable, os.path.join(ROOT, "scripts", "lib", "compare-clusters.py"), source.url, target.url,
             "--source-password-file=" + source.password_file, "--target-password-file=" + target.password_file],
            capture_output=True, text=True, timeout=120)
        return answer.returncode, answer.stdout + answer.stderr

    def test_a_copy_is_equal_and_every_difference_is_named(self):
        status, out = self.run_tool()
        self.assertEqual((status, out.strip()), (0, "The clusters hold the same data."))

        t = self.target
        product = t.call("GET", "/_db/shop/_api/document/products/p7")
        cart = t.call("GET", "/_db/shop/_api/document/carts/c3")
        restore = "/_db/shop/_api/document/{}?isRestore=true&overwrite=true"
        cases = [
            ("a changed document", "changed shop/products/p7",
             lambda: t.call("PATCH", "/_db/shop/_api/document/products/p7", {"name": "changed"}),
             lambda: t.call("POST", restore.format("products"), [product])),
            ("a missing document", "missing shop/carts/c3",
             lambda: t.call("DELETE", "/_db/shop/_api/document/carts/c3"),
             lambda: t.call("POST", restore.format("carts"), [cart])),
            ("an extra document", "extra shop/carts/x1",
             lambda: t.call("POST", "/_db/shop/_api/document/carts", {"_key": "x1"}),
             lambda: t.call("DELETE", "/_db/shop/_api/document/carts/x1")),
            ("an extra index", "indexes of shop/carts",
             lambda: t.call("POST", "/_db/shop/_api/index?collection=carts",
                            {"type": "persistent", "fields": ["items"], "name": "extra"}),
             lambda: t.call("DELETE", "/_db/shop/_api/index/" + next(
                 i["id"] for i in t.call("GET", "/_db/shop/_api/index?collection=carts")["indexes"]
                 if i.get("name") == "extra"))),
            ("a missing view", "views of shop",
             lambda: t.call("DELETE", "/_db/shop/_api/view/search"),
             lambda: t.call("POST", "/_db/shop/_api/view", {"name": "search", "type": "sorvelsearch",
                                                            "links": {"products": {"includeAllFields": True}}})),
            ("an extra analyzer", "analyzers of shop",
             lambda: t.call("POST", "/_db/shop/_api/analyzer", {"name": "extra", "type": "identity"}),
             lambda: t.call("DELETE", "/_db/shop/_api/analyzer/extra")),
            ("an extra user", "users:",
             lambda: t.call("POST", "/_api/user", {"user": "intruder", "passwd": "x"}),
             lambda: t.call("DELETE", "/_api/user/intruder")),
            ("a user's access to a database", "users:",
             lambda: t.call("PUT", "/_api/user/reporter/database/shop", {"grant": "rw"}),
             lambda: t.call("PUT", "/_api/user/reporter/database/shop", {"grant": "ro"})),
            ("an extra database", "databases:",
             lambda: t.call("POST", "/_api/database", {"name": "extra"}),
             lambda: t.call("DELETE", "/_api/database/extra")),
        ]
        for name, named, change, undo in cases:
            with self.subTest(name):
                change()
                try:
                    status, out = self.run_tool()
                    self.assertEqual(status, 1, out)
                    self.assertIn(named, out)
                finally:
                    undo()
                status, out = self.run_tool()
                self.assertEqual(status, 0, "not equal again after undoing " + name + ":\n" + out)

    def test_an_unreachable_cluster_is_status_2(self):
        source, _ = self.emulators
        answer = subprocess.run(
            [sys.executable, os.path.join(ROOT, "scripts", "lib", "compare-clusters.py"), source.url,
             "http://127.0.0.1:1", "--source-password-file=" + source.password_file],
            capture_output=True, text=True, timeout=60)
        self.assertEqual(answer.returncode, 2, answer.stdout + answer.stderr)
        self.assertIn("Could not read a cluster", answer.stderr)


if __name__ == "__main__":
    EMULATOR = sys.argv.pop(1)
    unittest.main()
