#!/usr/bin/env python3
"""Checks that every file includes only headers of the packages it may use.

    scripts/check-layering.py BUILD_DIR/vz_layering.txt

A package is a library target of the build; its headers are the files under
its source directory (a nested package's directory belongs to the nested one).
A file of a target may include the headers of the target's own package, of the
packages the target links and, through them, of what those export (their
public and interface dependencies), as the build declares them in
vz_layering.txt (cmake/layering.cmake writes it). Every translation unit is
followed through the project headers it includes, so a header that reaches
into a package its user never declared fails there; every header of a package
is also checked on its own, so a header-only package must declare what its
headers use. Headers outside every package directory (system headers, test/,
tools without a package) are not checked.

Exits with status 1 and one line per wrong include when there are any.
"""

import collections
import os
import re
import sys

INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*([<"])([^>"]+)[>"]', re.M)
BLOCK_COMMENT = re.compile(r"/\*.*?\*/", re.S)
LINE_COMMENT = re.compile(r"//[^\n]*")
HEADER_SUFFIXES = (".h", ".hh", ".hpp", ".hxx", ".inc", ".ipp")


class Graph:
    def __init__(self):
        self.root = ""
        self.types = {}
        self.dirs = {}
        self.sources = collections.defaultdict(list)
        self.links = collections.defaultdict(list)
        self.exports = collections.defaultdict(list)
        self.includes = collections.defaultdict(list)


def read_graph(path):
    g = Graph()
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            kind, rest = fields[0], [x for x in fields[1:] if x]
            if kind == "root":
                g.root = os.path.normpath(rest[0])
            elif kind == "target":
                name, type_, dir_ = rest
                g.types[name] = type_
                g.dirs[name] = os.path.normpath(dir_)
            elif kind in ("sources", "links", "exports", "includes") and rest:
                getattr(g, kind)[rest[0]].extend(os.path.normpath(x) if kind in ("sources", "includes") else x
                                                  for x in rest[1:])
    if not g.root:
        sys.exit(f"{path}: no source root")
    return g


class Checker:
    def __init__(self, graph):
        self.g = graph
        # Package directories: library targets below the root. Several
        # libraries in one directory share its headers.
        self.packages_in = collections.defaultdict(set)
        for name, type_ in graph.types.items():
            if type_.endswith("LIBRARY") and graph.dirs[name] != graph.root:
                self.packages_in[graph.dirs[name]].add(name)
        self.include_cache = {}
        self._exported = {}

    def owners(self, path):
        """The packages whose directory holds `path` most closely; empty if none."""
        d = os.path.dirname(path)
        while True:
            if d in self.packages_in:
                return self.packages_in[d]
            if d == self.g.root or len(d) <= 1:
                return set()
            d = os.path.dirname(d)

    def exported(self, name):
        """`name` and what its users see through it."""
        if name not in self._exported:
            self._exported[name] = {name}  # breaks cycles
            seen = {name}
            for dep in self.g.exports.get(name, []):
                seen |= self.exported(dep)
            self._exported[name] = seen
        return self._exported[name]

    def allowed(self, target):
        seen = {target}
        for dep in self.g.links.get(target, []):
            seen |= self.exported(dep)
        return seen

    def resolve(self, includer, quote, name, include_dirs):
        dirs = ([os.path.dirname(includer)] if quote == '"' else []) + include_dirs
        for d in dirs:
            p = os.path.normpath(os.path.join(d, name))
            if os.path.isfile(p):
                return p
        return None

    def includes_of(self, path, include_dirs):
        key = (path, tuple(include_dirs))
        if key not in self.include_cache:
            try:
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
            except OSError:
                text = ""
            # Comments go, their line breaks stay so that line numbers hold.
            text = BLOCK_COMMENT.sub(lambda m: "\n" * m.group(0).count("\n"), text)
            text = LINE_COMMENT.sub("", text)
            found = []
            for m in INCLUDE.finditer(text):
                line = text.count("\n", 0, m.start()) + 1
                p = self.resolve(path, m.group(1), m.group(2), include_dirs)
                if p and p.startswith(self.g.root + os.sep):
                    found.append((line, m.group(2), p))
            self.include_cache[key] = found
        return self.include_cache[key]

    def check_file(self, start, allowed, include_dirs, follow, why, problems):
        """Checks `start` and, if `follow`, the project headers it reaches."""
        stack, seen = [start], {start}
        while stack:
            path = stack.pop()
            for line, name, target in self.includes_of(path, include_dirs):
                owners = self.owners(target)
                if owners and not owners & allowed:
                    problems.add(f"{self.rel(path)}:{line}: includes \"{name}\" of {', '.join(sorted(owners))}, "
                                 f"which {why} does not declare")
                    continue  # one report per crossing, not one per header behind it
                if follow and target not in seen:
                    seen.add(target)
                    stack.append(target)

    def rel(self, path):
        return os.path.relpath(path, self.g.root)

    def run(self):
        problems = set()
        default_dirs = [os.path.join(self.g.root, "src")]
        # Every translation unit of every target, with the headers it reaches.
        for target, sources in sorted(self.g.sources.items()):
            allowed = self.allowed(target)
            dirs = self.g.includes.get(target) or default_dirs
            for src in sources:
                if src.endswith(HEADER_SUFFIXES):
                    continue
                self.check_file(src, allowed, dirs, True, target, problems)
        # Every header of a package on its own, against what the package and
        # its tests declare (a header may serve only the tests).
        tests_of = collections.defaultdict(set)
        for target in self.g.types:
            for dep in self.g.links.get(target, []):
                if self.g.dirs.get(target) == self.g.dirs.get(dep) and self.g.types[target] == "EXECUTABLE":
                    tests_of[dep].add(target)
        for dir_, packages in sorted(self.packages_in.items()):
            allowed = set()
            dirs = []
            for p in packages:
                allowed |= self.allowed(p)
                for t in tests_of[p]:
                    allowed |= self.allowed(t)
                dirs += self.g.includes.get(p, [])
            dirs = sorted(set(dirs)) or default_dirs
            why = " / ".join(sorted(packages))
            for base, subdirs, files in os.walk(dir_):
                subdirs[:] = [s for s in subdirs if os.path.join(base, s) not in self.packages_in]
                for f in sorted(files):
                    if f.endswith(HEADER_SUFFIXES):
                        self.check_file(os.path.join(base, f), allowed, dirs, False, why, problems)
        return sorted(problems)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip().splitlines()[2].strip())
    graph = read_graph(sys.argv[1])
    problems = Checker(graph).run()
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) cross the declared layering; add the package to the target's "
              "DEPS (or TEST_DEPS) or include something it may use", file=sys.stderr)
        return 1
    print(f"layering: {sum(len(s) for s in graph.sources.values())} files of {len(graph.types)} targets "
          "include only what their targets declare")
    return 0


if __name__ == "__main__":
    sys.exit(main())
