#!/usr/bin/env python3
"""Tests of scripts/check-layering.py on a small project configured by CMake
with the project's own cmake/ helpers, so that what the build declares
(DEPS, TEST_DEPS, header-only packages, private links, aliases, tools and
test/ programs, development libraries and benchmarks) reaches the checker as
it does for the real tree."""

import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CHECKER = os.path.join(HERE, "check-layering.py")

# path -> content. Lines marked "# bad" in EXPECTED are the faults the checker
# must find; everything else is a use the declarations allow.
FILES = {
    "CMakeLists.txt": f"""
        cmake_minimum_required(VERSION 3.25)
        project(fixture LANGUAGES CXX)
        set(VZ_TESTS ON)
        set(VZ_PCH OFF)
        find_package(GTest REQUIRED)
        include(GoogleTest)
        include({ROOT}/cmake/pch.cmake)
        include({ROOT}/cmake/vz_package.cmake)
        include({ROOT}/cmake/layering.cmake)
        add_library(benchmark::benchmark INTERFACE IMPORTED)
        foreach(d a b b/testing iface badiface c d e f g platform/p platform/p/testing low up)
          add_subdirectory(src/${{d}})
        endforeach()
        add_subdirectory(tools)
        add_subdirectory(bench)
        add_subdirectory(test)
        vz_write_layering()
        """,
    "src/a/CMakeLists.txt": "vz_package(fx_a SOURCES a.cpp)\nadd_library(fx_a_alias ALIAS fx_a)\n",
    # Namespaces: the path, one nested in it, a forward declaration of another
    # package's class, and std specialisations are all fine.
    "src/a/a.h": "#pragma once\n#include <string>\nnamespace vivodareze::b {\nclass Later;\n}\n"
                 "namespace vivodareze::a {\nnamespace x = std;\nstruct A {};\n}\nnamespace vivodareze::a::detail {}\n"
                 "namespace std {}\n",
    # A wrong-way include; the commented and disabled-by-comment ones are not includes.
    "src/a/a.cpp": '#include "a/a.h"\n// #include "b/b.h"\n/* #include "c/c.h" */\n#include "b/b.h"\n',
    "src/b/CMakeLists.txt": "vz_package(fx_b SOURCES b.cpp DEPS fx_a)\n",
    # A namespace of its own invention, and one that belongs to a sub-package.
    "src/b/b.h": '#pragma once\n#include "a/a.h"\n// namespace vivodareze::comment {\nnamespace vivodareze::bee {\n'
                 'inline const char* k = "namespace vivodareze::text {";\n}\nnamespace vivodareze::b::testing {\nint f();\n}\n',
    # The nested package's header belongs to it, not to fx_b.
    "src/b/b.cpp": '#include "b/b.h"\n#include "b/testing/fake.h"\n',
    # Test support may link a development library.
    "src/b/testing/CMakeLists.txt": "vz_package(fx_b_testing SOURCES fake.cpp DEPS fx_b fx_emulator)\n",
    "src/b/testing/fake.h": '#pragma once\n#include "b/b.h"\n',
    "src/b/testing/fake.cpp": '#include "b/testing/fake.h"\n',
    # Header-only packages: one declares what it uses, one does not.
    "src/iface/CMakeLists.txt": "vz_package(fx_iface DEPS fx_a)\n",
    "src/iface/iface.h": '#pragma once\n#include "a/a.h"\n',
    "src/badiface/CMakeLists.txt": "vz_package(fx_badiface)\n",
    "src/badiface/bad.h": '#pragma once\n#include "b/b.h"\n',
    # A package whose tests add a dependency of their own.
    # Its benchmark links its package, a development library, lower test
    # support, and a package that ranks above its own.
    "src/c/CMakeLists.txt": "vz_package(fx_c SOURCES c.cpp DEPS fx_iface TEST_SOURCES c_test.cpp TEST_DEPS fx_b)\n"
                            "vz_benchmark(fx_c_bench SOURCES c_bench.cpp DEPS fx_c fx_emulator fx_b_testing fx_e)\n",
    "src/c/c_bench.cpp": "",
    # A header may not alias a project namespace; a source file may.
    "src/c/c.h": '#pragma once\n#include "iface/iface.h"\nnamespace vivodareze::c {\nnamespace ia = ::vivodareze::a;\n}\n',
    "src/c/c.cpp": '#include "c/c.h"\n#include "a/a.h"\n#include "detail.h"\nnamespace aa = vivodareze::a;\n',
    "src/c/detail.h": '#pragma once\n#include "b/b.h"\n',
    "src/c/c_test.cpp": '#include "c/c.h"\n#include "b/b.h"\n#include "c/detail.h"\n',
    # A private link is for the package's own files only.
    "src/d/CMakeLists.txt": "vz_package(fx_d SOURCES d.cpp)\ntarget_link_libraries(fx_d PRIVATE fx_a)\n",
    "src/d/d.h": "#pragma once\n",
    "src/d/d.cpp": '#include "d/d.h"\n#include "a/a.h"\n',
    "src/e/CMakeLists.txt": "vz_package(fx_e SOURCES e.cpp DEPS fx_d)\n",
    "src/e/e.cpp": '#include "d/d.h"\n#include "a/a.h"\n',
    # A dependency named through an alias.
    "src/f/CMakeLists.txt": "vz_package(fx_f SOURCES f.cpp DEPS fx_a_alias)\n",
    "src/f/f.cpp": '#include "a/a.h"\n',
    # A production package that links the emulator, and test support of a
    # lower package.
    "src/g/CMakeLists.txt": "vz_package(fx_g SOURCES g.cpp DEPS fx_emulator fx_p_testing)\n",
    "src/platform/p/testing/CMakeLists.txt": "vz_package(fx_p_testing SOURCES t.cpp)\n",
    "src/platform/p/testing/t.cpp": "",
    "src/g/g.cpp": "",
    # Platform packages drop "platform/" from their namespace.
    "src/platform/p/CMakeLists.txt": "vz_package(fx_p SOURCES p.cpp)\n",
    "src/platform/p/p.cpp": "namespace vivodareze::p {}\n",
    # Direction: a low package reaching up, and the same edge listed with its reason.
    "src/low/CMakeLists.txt": "vz_package(fx_low SOURCES low.cpp DEPS fx_b)\n",
    "src/low/low.cpp": "",
    "src/up/CMakeLists.txt": "vz_package(fx_up SOURCES up.cpp DEPS fx_b)\n",
    "src/up/up.cpp": "",
    "rules.txt": """
        rank 0.0 platform/*
        rank 1.0 a
        rank 1.1 b
        rank 1.1 low
        rank 1.1 iface
        rank 1.1 badiface
        rank 1.2 c
        rank 1.2 d
        rank 1.3 e
        rank 1.3 f
        rank 1.0 up
        rank 1.0 g
        rank 6.0 tools/*
        rank 6.1 bench
        development 6
        exception up b it is the fixture's deliberate exception
        """,
    # Programs outside src/.
    "tools/CMakeLists.txt": "add_executable(fx_tool tool/main.cpp)\ntarget_link_libraries(fx_tool PRIVATE fx_b)\n"
                            "target_include_directories(fx_tool PRIVATE ${CMAKE_SOURCE_DIR}/src)\n"
                            "add_subdirectory(emulator)\n",
    "tools/emulator/CMakeLists.txt": "add_library(fx_emulator STATIC emulator.cpp)\n",
    "tools/emulator/emulator.cpp": "",
    # The benchmarks' references, which every benchmark links.
    "bench/CMakeLists.txt": "add_library(vz_bench STATIC ref.cpp)\n",
    "bench/ref.cpp": "",
    "tools/tool/main.cpp": '#include "b/b.h"\n#include "a/a.h"\n#include "iface/iface.h"\n',
    "test/CMakeLists.txt": "vz_test(fx_process_test SOURCES process_test.cpp DEPS fx_a)\n",
    "test/process_test.cpp": '#include "a/a.h"\n#include "c/c.h"\n',
}

EXPECTED = {
    'src/a/a.cpp:4: includes "b/b.h" of fx_b, which fx_a does not declare',
    'src/b/b.cpp:2: includes "b/testing/fake.h" of fx_b_testing, which fx_b does not declare',
    'src/badiface/bad.h:2: includes "b/b.h" of fx_b, which fx_badiface does not declare',
    'src/c/detail.h:2: includes "b/b.h" of fx_b, which fx_c does not declare',
    'src/e/e.cpp:2: includes "a/a.h" of fx_a, which fx_e does not declare',
    'tools/tool/main.cpp:3: includes "iface/iface.h" of fx_iface, which fx_tool does not declare',
    'test/process_test.cpp:2: includes "c/c.h" of fx_c, which fx_process_test does not declare',
    # c.h reaches iface.h, which fx_c may use; detail.h reaches b.h, which only the tests may.
    "src/low: fx_low depends on fx_b of src/b, which does not rank below it (1.1 against 1.1)",
    "src/b/b.h:4: opens namespace vivodareze::bee; the package's namespace is vivodareze::b",
    "src/b/b.h:7: opens namespace vivodareze::b::testing; the package's namespace is vivodareze::b",
    "src/c/c.h:4: a header holds an alias of the project's namespace ::vivodareze::a",
    "src/g: fx_g links fx_emulator of tools/emulator, which serves only tests, benchmarks and tools: "
    "a production package may not link it",
    "src/g: fx_g links fx_p_testing of src/platform/p/testing, which is test support: a production package may "
    "not link it",
    "src/c: benchmark fx_c_bench links fx_e of src/e, which does not rank below it (1.3 against 1.2)",
}


def write_tree(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(textwrap.dedent(text).lstrip("\n"))


def check(graph):
    rules = os.path.join(os.path.dirname(os.path.dirname(graph)), "tree", "rules.txt")
    r = subprocess.run([sys.executable, CHECKER, graph, rules], capture_output=True, text=True)
    return r.returncode, set(r.stdout.splitlines())


class LayeringCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="layering-")
        cls.src = os.path.join(cls.tmp, "tree")
        write_tree(cls.src, FILES)
        build = os.path.join(cls.tmp, "build")
        r = subprocess.run(["cmake", "-S", cls.src, "-B", build, "-G", "Ninja"], capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError("configuring the fixture failed:\n" + r.stdout + r.stderr)
        cls.graph = os.path.join(build, "vz_layering.txt")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_finds_exactly_the_wrong_includes(self):
        code, lines = check(self.graph)
        self.assertEqual(code, 1)
        problems = {l for l in lines if not l.startswith("layering:")}
        self.assertEqual(problems, EXPECTED)

    def test_passes_once_the_includes_follow_the_declarations(self):
        fixed = dict(FILES)
        fixed["src/a/a.cpp"] = '#include "a/a.h"\n'
        fixed["src/b/b.cpp"] = '#include "b/b.h"\n'
        fixed["src/badiface/bad.h"] = "#pragma once\n"
        fixed["src/c/detail.h"] = '#pragma once\n#include "a/a.h"\n'
        fixed["src/e/e.cpp"] = '#include "d/d.h"\n'
        fixed["tools/tool/main.cpp"] = '#include "b/b.h"\n#include "a/a.h"\n'
        fixed["test/process_test.cpp"] = '#include "a/a.h"\n'
        fixed["rules.txt"] = (FILES["rules.txt"].replace("rank 1.1 low", "rank 1.2 low")
                              .replace("development 6", "development 6\nexception g tools/emulator the fixture's own\n"
                                       "exception g platform/p/testing the fixture's own\n"
                                       "exception c e the fixture's own"))
        fixed["src/b/b.h"] = '#pragma once\n#include "a/a.h"\nnamespace vivodareze::b {}\nnamespace vivodareze::b::detail {}\n'
        fixed["src/c/c.h"] = '#pragma once\n#include "iface/iface.h"\n'
        write_tree(self.src, fixed)
        try:
            code, lines = check(self.graph)
            self.assertEqual((code, [l for l in lines if not l.startswith("layering:")]), (0, []))
        finally:
            write_tree(self.src, FILES)

    def test_ranks_and_exceptions_come_from_the_rules(self):
        cases = [
            ("exception up b it is the fixture's deliberate exception", "",
             "src/up: fx_up depends on fx_b of src/b, which does not rank below it (1.1 against 1.0)"),
            ("rank 1.3 f", "", "src/f: package fx_f has no rank in the layering rules"),
            ("rank 6.0 tools/*", "", "tools/emulator: package fx_emulator has no rank in the layering rules"),
        ]
        for old, new, fault in cases:
            with self.subTest(rule=old):
                write_tree(self.src, {"rules.txt": FILES["rules.txt"].replace(old, new)})
                try:
                    code, lines = check(self.graph)
                    self.assertEqual(code, 1)
                    got = {l for l in lines if not l.startswith("layering:")}
                    if old.startswith("rank 6.0"):
                        # Unranked, the emulator no longer counts as development.
                        got = {l for l in got if "fx_emulator of" not in l}
                        self.assertEqual(got, EXPECTED - {l for l in EXPECTED if "fx_emulator of" in l} | {fault})
                    else:
                        self.assertEqual(got, EXPECTED | {fault})
                finally:
                    write_tree(self.src, FILES)

    def test_without_a_development_floor_the_emulator_is_only_a_rank(self):
        write_tree(self.src, {"rules.txt": FILES["rules.txt"].replace("development 6", "")})
        try:
            code, lines = check(self.graph)
            self.assertEqual(code, 1)
            self.assertTrue({
                "src/g: fx_g depends on fx_emulator of tools/emulator, which does not rank below it (6.0 against 1.0)",
                "src/b/testing: fx_b_testing depends on fx_emulator of tools/emulator, which does not rank below it "
                "(6.0 against 1.9)",
            } <= lines, lines)
        finally:
            write_tree(self.src, FILES)


if __name__ == "__main__":
    unittest.main()
