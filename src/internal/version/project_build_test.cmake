# Checks the build text project_build.cmake writes: the text given, the
# commit of a checkout (with "-dirty" when changed), "unknown" elsewhere.
#
#   cmake -DSCRIPT=<project_build.cmake> -DWORK=<scratch dir> -P project_build_test.cmake
find_program(GIT git REQUIRED)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/repo" "${WORK}/plain")

function(expect_build source build want)
  set(out "${WORK}/out.cpp")
  file(REMOVE "${out}")
  execute_process(COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DSOURCE_DIR=${source} -DBUILD=${build} -P ${SCRIPT}
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "project_build.cmake failed for ${source}")
  endif()
  file(READ "${out}" content)
  string(FIND "${content}" "kProjectBuild[] = \"${want}\";" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "source ${source}, build '${build}': want \"${want}\", got:\n${content}")
  endif()
endfunction()

function(git)
  execute_process(COMMAND ${GIT} -C ${WORK}/repo -c user.name=t -c user.email=t@example.com ${ARGN}
                  OUTPUT_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "git ${ARGN} failed")
  endif()
  set(git_out "${out}" PARENT_SCOPE)
endfunction()

# A directory below some other checkout (this scratch directory lies in the
# build tree) is no checkout of its own.
expect_build("${WORK}/plain" "" "unknown")
expect_build("${WORK}/plain" "1234" "1234")
expect_build("${WORK}/plain" "a\"b" "a\\\"b")

git(init -q)
file(WRITE "${WORK}/repo/f.txt" "one\n")
git(add f.txt)
git(commit -q -m one)
git(rev-parse --short HEAD)
set(commit "${git_out}")
expect_build("${WORK}/repo" "" "${commit}")
expect_build("${WORK}/repo" "release-7" "release-7")
# Files git does not track leave the build clean; a changed tracked file does not.
file(WRITE "${WORK}/repo/untracked.txt" "x\n")
expect_build("${WORK}/repo" "" "${commit}")
file(WRITE "${WORK}/repo/f.txt" "two\n")
expect_build("${WORK}/repo" "" "${commit}-dirty")
