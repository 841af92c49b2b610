# Writes OUT, a C++ file that defines the build text the version line shows:
# BUILD when the build names one; otherwise the short commit of the checkout
# at SOURCE_DIR, with "-dirty" when tracked files differ from it; "unknown"
# outside a checkout (or without git). OUT is rewritten only when the text
# changes, so only a new commit recompiles it.
#
#   cmake -DOUT=<file> -DSOURCE_DIR=<dir> [-DBUILD=<text>] -P project_build.cmake
if(NOT OUT OR NOT SOURCE_DIR)
  message(FATAL_ERROR "project_build.cmake needs -DOUT=<file> and -DSOURCE_DIR=<dir>")
endif()

set(text "${BUILD}")
if(text STREQUAL "")
  find_program(GIT git)
  if(GIT)
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --show-toplevel
                    OUTPUT_VARIABLE top RESULT_VARIABLE top_status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    # Only the project's own checkout names the build, not one that merely
    # holds an unpacked source tree somewhere below it.
    if(top_status EQUAL 0)
      file(REAL_PATH "${top}" top)
      file(REAL_PATH "${SOURCE_DIR}" source)
    endif()
    if(top_status EQUAL 0 AND top STREQUAL source)
      execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --short HEAD
                      OUTPUT_VARIABLE commit RESULT_VARIABLE commit_status
                      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(commit_status EQUAL 0 AND NOT commit STREQUAL "")
        set(text "${commit}")
        execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} diff --quiet HEAD --
                        RESULT_VARIABLE dirty OUTPUT_QUIET ERROR_QUIET)
        if(dirty EQUAL 1)
          string(APPEND text "-dirty")
        endif()
      endif()
    endif()
  endif()
endif()
if(text STREQUAL "")
  set(text "unknown")
endif()
string(REPLACE "\\" "\\\\" text "${text}")
string(REPLACE "\"" "\\\"" text "${text}")

set(content "// Generated at build time by project_build.cmake.\n")
string(APPEND content "namespace vivodareze::internal::version {\n")
string(APPEND content "extern const char kProjectBuild[];\n")
string(APPEND content "const char kProjectBuild[] = \"${text}\";\n")
string(APPEND content "}  // namespace vivodareze::internal::version\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUT}" "${content}")
endif()
