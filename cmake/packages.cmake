# Third-party libraries, all from Debian packages (scripts/setup.sh installs them).
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(simdjson REQUIRED)
# simdjson adds a member to its parsers when it believes the code is not
# optimised, and fmt's core header switches unoptimised code to -Og with a
# pragma, which makes it believe so: a file that includes fmt before simdjson
# and one that does not (or a precompiled header with fmt in it) disagree on
# the parser's layout, and the program destroys parsers with the wrong
# destructor. Fixing the checks off keeps every file, and the installed
# library, on one layout.
set_property(TARGET simdjson::simdjson APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS SIMDJSON_DEVELOPMENT_CHECKS=0)
find_package(CLI11 REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(GPERFTOOLS IMPORTED_TARGET libprofiler libtcmalloc)
if(VZ_TESTS OR VZ_BENCHMARKS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(VZ_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
