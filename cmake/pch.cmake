# Precompiled headers (VZ_PCH, on by default).
#
# Two shared header sets, each compiled once by a small donor target and reused
# by every target of its kind, so the standard library, fmt and GoogleTest are
# parsed once per build instead of once per file:
#   vz_pch_lib   the standard headers every package uses, and fmt's core;
#   vz_pch_test  the same plus GoogleTest and GoogleMock, for the tests.
# A library whose files include a heavy third-party header may compile its own
# header set: the shared one plus those headers (VZ_PCH_HEAVY).
#
# Only system and third-party headers go in: a project header here would be
# seen by every file without being included, and hide a missing include or a
# wrong-way dependency from the builds without precompiled headers.
#
# Turn it off (-DVZ_PCH=OFF) where ccache does the caching instead: ccache does
# not reuse objects built against a precompiled header.

set(VZ_PCH_STD_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstring>
  <deque> <expected> <functional> <map> <memory> <mutex> <optional> <set> <source_location>
  <span> <sstream> <string> <string_view> <thread> <tuple> <type_traits> <unordered_map>
  <utility> <variant> <vector>
  <fmt/core.h>)
set(VZ_PCH_TEST_HEADERS ${VZ_PCH_STD_HEADERS} <gmock/gmock.h> <gtest/gtest.h>)

# Heavy libraries: entries "target=<header>|<header>...". Empty for now: a
# set with Boost.Asio, SSL and Beast for vz_platform_http (a 320 MB header
# file in the Debug sanitizer build) made its files that do not use Beast
# 4 to 8 CPU-seconds slower each, more than it saved on server.cpp. Measure
# (scripts/build-times.py, CPU time) before adding one.
set(VZ_PCH_HEAVY)

# The fuzz build adds instrumentation flags to single targets, and clang refuses
# a precompiled header built with other flags.
if(VZ_FUZZ AND VZ_PCH)
  message(STATUS "VZ_FUZZ: precompiled headers off")
  set(VZ_PCH OFF)
endif()

if(VZ_PCH)
  set(vz_pch_dir "${CMAKE_BINARY_DIR}/pch")
  file(MAKE_DIRECTORY "${vz_pch_dir}")
  file(CONFIGURE OUTPUT "${vz_pch_dir}/donor.cpp" CONTENT "// Compiles the shared precompiled headers.\n")

  add_library(vz_pch_lib OBJECT "${vz_pch_dir}/donor.cpp")
  target_link_libraries(vz_pch_lib PRIVATE fmt::fmt)
  target_precompile_headers(vz_pch_lib PRIVATE ${VZ_PCH_STD_HEADERS})

  if(VZ_TESTS)
    add_library(vz_pch_test OBJECT "${vz_pch_dir}/donor.cpp")
    target_link_libraries(vz_pch_test PRIVATE fmt::fmt GTest::gmock GTest::gtest)
    target_precompile_headers(vz_pch_test PRIVATE ${VZ_PCH_TEST_HEADERS})
  endif()
endif()

# vz_use_pch(<target> LIBRARY|TEST): gives a target of the project its header set.
function(vz_use_pch target kind)
  if(NOT VZ_PCH)
    return()
  endif()
  # The header sets are compiled with fmt's definitions (FMT_SHARED); the
  # compiler refuses them to a file compiled without those.
  target_compile_definitions(${target} PRIVATE $<TARGET_PROPERTY:fmt::fmt,INTERFACE_COMPILE_DEFINITIONS>)
  if(kind STREQUAL "TEST")
    target_precompile_headers(${target} REUSE_FROM vz_pch_test)
    return()
  endif()
  foreach(entry IN LISTS VZ_PCH_HEAVY)
    string(REPLACE "=" ";" parts "${entry}")
    list(GET parts 0 name)
    if(name STREQUAL target)
      list(GET parts 1 extra)
      string(REPLACE "|" ";" extra "${extra}")
      target_precompile_headers(${target} PRIVATE ${VZ_PCH_STD_HEADERS} ${extra})
      return()
    endif()
  endforeach()
  target_precompile_headers(${target} REUSE_FROM vz_pch_lib)
endfunction()
