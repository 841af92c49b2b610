#!/usr/bin/env python3
"""Checks that every file includes only headers of the packages it may use,
that dependencies run downward, and that namespaces follow paths.

    scripts/check-layering.py BUILD_DIR/vz_layering.txt [RULES]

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

Direction: every package has a rank (RULES, by default
scripts/layering-rules.txt beside this script: platform < basics < database
clients < data access < services and tasks < commands < development, and an
order inside each floor). A package below src/ is named by its path below
src/, a library elsewhere (tools/, bench/) by its path below the root. A
library's declared link to a package of an equal or higher rank is a fault
unless RULES lists it as an exception with its reason. A package without a
rank is a fault too, so that a new package is placed. The development floor
(RULES: `development`) holds what serves only tests, benchmarks and tools'
programs (the cluster emulator, the benchmarks' references): executables
and test-support packages (`testing` sub-packages) may link it, a
production package may not, nor test support itself. A benchmark program (vz_benchmark) links as its
package would, and may also link its own package's test support, test
support of lower packages and the development floor.

Namespaces: a package's namespace is its path below src/ with a leading
"platform/" or "pkg/" dropped ("/" becoming "::"), under `vivodareze`. Every
namespace a file of the package opens at file level is that namespace or one
nested in it (which must not be another package's); a block that only
declares classes ahead (`class X;`) may name any namespace. Headers hold no
alias (`namespace x = ...`) and no `using namespace` of a project namespace.

Exits with status 1 and one line per fault when there are any.
"""

import collections
import os
import re
import sys

from fnmatch import fnmatchcase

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
        self.roles = {}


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
            elif kind == "role" and len(rest) == 2:
                g.roles[rest[0]] = rest[1]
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


PROJECT = "vivodareze"
NAMESPACE_OPEN = re.compile(r"\bnamespace\s+((?:::)?[A-Za-z_][\w:]*)?\s*\{")
NAMESPACE_ALIAS = re.compile(r"\bnamespace\s+\w+\s*=\s*((?:::)?[\w:]+)\s*;")
USING_NAMESPACE = re.compile(r"\busing\s+namespace\s+((?:::)?[\w:]+)\s*;")
FORWARD_ONLY = re.compile(r"^(?:\s*(?:class|struct)\s+\w+\s*;)*\s*$")
STRING = re.compile(r'"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'')


class Rules:
    def __init__(self, path):
        self.ranks = []        # (path or prefix, level)
        self.exceptions = {}   # (from, to) -> reason
        self.namespaces = {}   # package -> namespace
        self.development = None  # the floor only executables and test support may link
        with open(path, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                words = line.split()
                if not words or words[0].startswith("#"):
                    continue
                kind = words[0]
                if kind == "rank" and len(words) == 3:
                    self.ranks.append((words[2], tuple(int(x) for x in words[1].split("."))))
                elif kind == "exception" and len(words) >= 4:
                    self.exceptions[(words[1], words[2])] = " ".join(words[3:])
                elif kind == "namespace" and len(words) >= 4:
                    self.namespaces[words[1]] = words[2]
                elif kind == "development" and len(words) == 2 and words[1].isdigit():
                    self.development = int(words[1])
                else:
                    sys.exit(f"{path}:{number}: cannot read this rule (an exception or a namespace needs its reason)")

    def rank(self, package):
        """The rank of a package path. A testing sub-package not listed serves the tests of its
        parent, which may use anything of their floor: it stands at the top of the parent's floor."""
        best, level = -1, None
        for pattern, lvl in self.ranks:
            if pattern == package or (pattern.endswith("/*") and package.startswith(pattern[:-1])):
                weight = len(pattern) + (1 if pattern == package else 0)
                if weight > best:
                    best, level = weight, lvl
        if package.endswith("/testing") and best < len(package):
            parent = self.rank(package[: -len("/testing")])
            return parent and (parent[0], 9)
        return level

    def namespace(self, package):
        if package in self.namespaces:
            return self.namespaces[package]
        parts = package.split("/")
        if parts[0] in ("platform", "pkg") and len(parts) > 1:
            parts = parts[1:]
        return "::".join([PROJECT] + parts)


def strip_code(text):
    """Comments and literals blanked, line breaks kept."""
    text = BLOCK_COMMENT.sub(lambda m: "\n" * m.group(0).count("\n"), text)
    text = LINE_COMMENT.sub("", text)
    text = STRING.sub('""', text)
    return "\n".join("" if l.lstrip().startswith("#") else l for l in text.split("\n"))


def file_level_namespaces(code):
    """(line, name, body) of every namespace opened outside any brace."""
    found, depth, i = [], 0, 0
    while i < len(code):
        c = code[i]
        if c == "{":
            depth += 1
        elif c == "}":
            depth -= 1
        elif depth == 0 and code.startswith("namespace", i) and (i == 0 or not (code[i - 1].isalnum() or code[i - 1] == "_")):
            m = NAMESPACE_OPEN.match(code, i)
            if m:
                end, level = m.end(), 1
                while end < len(code) and level:
                    level += {"{": 1, "}": -1}.get(code[end], 0)
                    end += 1
                found.append((code.count("\n", 0, i) + 1, (m.group(1) or "").lstrip(":"), code[m.end(): end - 1]))
                i = m.end()
                depth += 1
                continue
        i += 1
    return found


def is_test_support(package):
    return package.endswith("/testing") or "/testing/" in package


class Direction:
    def __init__(self, graph, checker, rules):
        self.g, self.c, self.rules = graph, checker, rules
        self.src = os.path.join(self.g.root, "src")
        self.folders = {}  # package -> its folder below the root, for the messages

    def package_of_dir(self, d):
        """A package directory's name: its path below src/, or below the root
        for one elsewhere; None for the root itself."""
        if d.startswith(self.src + os.sep):
            name = os.path.relpath(d, self.src)
        elif d.startswith(self.g.root + os.sep):
            name = os.path.relpath(d, self.g.root)
        else:
            return None
        self.folders[name] = os.path.relpath(d, self.g.root)
        return name

    def package(self, target):
        if not self.g.types.get(target, "").endswith("LIBRARY"):
            return None
        return self.package_of_dir(self.g.dirs.get(target, ""))

    def shown(self, package):
        return self.folders.get(package, package)

    def development(self, rank):
        return self.rules.development is not None and rank is not None and rank[0] >= self.rules.development

    def edges(self, problems):
        for target in sorted(self.g.types):
            here = self.package(target)
            if here is None:
                continue
            mine = self.rules.rank(here)
            if mine is None:
                problems.add(f"{self.shown(here)}: package {target} has no rank in the layering rules")
                continue
            for dep in sorted(set(self.g.links.get(target, []))):
                there = self.package(dep)
                if there is None or there == here:
                    continue
                theirs = self.rules.rank(there)
                if theirs is None or (here, there) in self.rules.exceptions:
                    continue
                production = not is_test_support(here) and not self.development(mine)
                if production and is_test_support(there):
                    problems.add(f"{self.shown(here)}: {target} links {dep} of {self.shown(there)}, which is test "
                                 "support: a production package may not link it")
                    continue
                if theirs < mine:
                    continue
                if self.development(theirs) and not self.development(mine):
                    if is_test_support(here):
                        continue
                    problems.add(f"{self.shown(here)}: {target} links {dep} of {self.shown(there)}, which serves "
                                 "only tests, benchmarks and tools: a production package may not link it")
                    continue
                problems.add(f"{self.shown(here)}: {target} depends on {dep} of {self.shown(there)}, which does not "
                             f"rank below it ({fmt(theirs)} against {fmt(mine)})")

    def benchmarks(self, problems):
        """A benchmark program links what its package may, its package's test
        support, lower packages' test support and the development floor."""
        for target in sorted(t for t, role in self.g.roles.items() if role == "benchmark"):
            if self.g.dirs.get(target) not in self.c.packages_in:
                continue  # a program of no package (test/)
            here = self.package_of_dir(self.g.dirs[target])
            mine = self.rules.rank(here)
            if mine is None:
                continue  # reported with the package
            for dep in sorted(set(self.g.links.get(target, []))):
                there = self.package(dep)
                if there is None or there in (here, here + "/testing"):
                    continue
                theirs = self.rules.rank(there)
                if theirs is None or self.development(theirs) or (here, there) in self.rules.exceptions:
                    continue
                if is_test_support(there):
                    theirs = self.rules.rank(there[: there.index("/testing")]) or theirs
                if theirs < mine:
                    continue
                problems.add(f"{self.shown(here)}: benchmark {target} links {dep} of {self.shown(there)}, which does "
                             f"not rank below it ({fmt(theirs)} against {fmt(mine)})")

    def namespaces(self, problems):
        packages = {}
        for dir_ in self.c.packages_in:
            rel = os.path.relpath(dir_, os.path.join(self.g.root, "src"))
            if not rel.startswith(".."):
                packages[dir_] = rel
        others = {self.rules.namespace(p) for p in packages.values()}
        roots = {n.split("::")[1] for n in others if n.count("::")} | {PROJECT}
        for dir_, rel in sorted(packages.items()):
            want = self.rules.namespace(rel)
            inside = {o for o in others if o.startswith(want + "::")}
            for base, subdirs, files in os.walk(dir_):
                subdirs[:] = [s for s in subdirs if os.path.join(base, s) not in self.c.packages_in]
                for f in sorted(files):
                    if f.endswith(HEADER_SUFFIXES + (".cpp", ".cc")):
                        self.check_file(os.path.join(base, f), want, inside, roots, problems)

    def check_file(self, path, want, others, roots, problems):
        with open(path, encoding="utf-8", errors="replace") as f:
            code = strip_code(f.read())
        where = self.c.rel(path)
        for line, name, body in file_level_namespaces(code):
            if not name.startswith(PROJECT + "::") and name != PROJECT:
                continue  # anonymous, std, fmt: specialisations and file-local names
            if FORWARD_ONLY.match(body):
                continue
            if name == want:
                continue
            if name.startswith(want + "::") and not any(name == o or name.startswith(o + "::") for o in others):
                continue
            problems.add(f"{where}:{line}: opens namespace {name}; the package's namespace is {want}")
        if not path.endswith(HEADER_SUFFIXES):
            return
        for pattern, what in ((NAMESPACE_ALIAS, "an alias of"), (USING_NAMESPACE, "a using-directive for")):
            for m in pattern.finditer(code):
                first = m.group(1).lstrip(":").split("::")[0]
                if first in roots:
                    line = code.count("\n", 0, m.start()) + 1
                    problems.add(f"{where}:{line}: a header holds {what} the project's namespace {m.group(1)}")


def fmt(rank):
    return ".".join(str(x) for x in rank)


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__.strip().splitlines()[3].strip())
    graph = read_graph(sys.argv[1])
    rules = Rules(sys.argv[2] if len(sys.argv) == 3 else os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                       "layering-rules.txt"))
    checker = Checker(graph)
    problems = set(checker.run())
    direction = Direction(graph, checker, rules)
    direction.edges(problems)
    direction.benchmarks(problems)
    direction.namespaces(problems)
    problems = sorted(problems)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} layering fault(s): declare what a file includes in DEPS (or TEST_DEPS), keep "
              "dependencies pointing to lower ranks (or list an exception with its reason), and name "
              "namespaces after their paths", file=sys.stderr)
        return 1
    print(f"layering: {sum(len(s) for s in graph.sources.values())} files of {len(graph.types)} targets "
          "include only what their targets declare, depend downward and name their namespaces by path")
    return 0


if __name__ == "__main__":
    sys.exit(main())
