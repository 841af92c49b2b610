# vz_package(<target>
#   [SOURCES a.cpp ...]        library sources (none: header-only, INTERFACE target)
#   [DEPS target ...]          what the library links (public)
#   [TEST_SOURCES a_test.cpp]  tests beside the code, run by CTest
#   [TEST_DEPS target ...])    extra libraries for the tests
#
# Includes are rooted at src/, so "pkg/trigger/trigger.h" names a header anywhere.
function(vz_package target)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;TEST_SOURCES;TEST_DEPS" ${ARGN})
  if(P_SOURCES)
    add_library(${target} STATIC ${P_SOURCES})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${P_DEPS})
    vz_use_pch(${target} LIBRARY)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${P_DEPS})
  endif()
  if(VZ_TESTS AND P_TEST_SOURCES)
    vz_test(${target}_test SOURCES ${P_TEST_SOURCES} DEPS ${target} ${P_TEST_DEPS})
  endif()
endfunction()

# The test executables whose shards take longest (a minute or more under the
# sanitizers). A fresh tree has no timings from an earlier run, so CTest would
# start them in the order they are declared, the longest among the last;
# started first, they run beside the short ones instead of after them.
set(VZ_SLOW_TESTS vz_tasks_shard_test vz_services_syncmaster_test run_process_test)

# vz_test(<name> SOURCES ... DEPS ...): a GoogleTest executable whose cases CTest lists one by one.
function(vz_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_property(TARGET ${name} PROPERTY VZ_ROLE test)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  vz_use_pch(${name} TEST)
  if(VZ_TEST_SHARDS GREATER 0)
    # One CTest entry per shard of the executable: far fewer process starts
    # (each sanitizer-built start costs about half a CPU-second) while the long
    # cases still spread over the cores.
    math(EXPR last "${VZ_TEST_SHARDS} - 1")
    foreach(shard RANGE ${last})
      add_test(NAME ${name}/${shard} COMMAND ${name})
      set_tests_properties(${name}/${shard} PROPERTIES TIMEOUT 900
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${VZ_TEST_SHARDS};GTEST_SHARD_INDEX=${shard}")
      if(name IN_LIST VZ_SLOW_TESTS)
        set_tests_properties(${name}/${shard} PROPERTIES COST 100)
      endif()
    endforeach()
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# vz_benchmark(<name> SOURCES ... DEPS ...): a Google Benchmark program, with
# the shared references of bench/ (vz_bench) at hand.
function(vz_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  set_property(TARGET ${name} PROPERTY VZ_ROLE benchmark)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${B_DEPS} vz_bench benchmark::benchmark)
endfunction()

# A byte decoder runs with the sanitizer checks the tree leaves out elsewhere:
# a misaligned or overflowing pointer there is an out-of-bounds read waiting
# for the right input. Targets that this configuration does not make (fuzz
# targets, tests) are skipped.
function(vz_byte_decoder_checks)
  if(NOT VZ_SANITIZE)
    return()
  endif()
  foreach(t ${ARGN})
    if(TARGET ${t})
      target_compile_options(${t} PRIVATE -fsanitize=alignment,pointer-overflow)
    endif()
  endforeach()
endfunction()
