# The build's commit and the Debian package's version.
#
# The program's own version record (1.0.1133) is fixed in lib/app/version.cpp;
# what changes from build to build is the commit it was built from. It is
# read from git when CMake configures, and CMake configures again whenever
# HEAD moves (a commit, a checkout, a reset), so a build never carries the
# commit of an older configure. The package's version is the project's with
# a build suffix, +N.gSHA, N the number of commits behind HEAD: each commit
# on the branch gets a version that sorts above the one before it, so
# `apt-get install` of a newer build upgrades.
#
# Nothing else that varies between two builds of one commit goes in (no time
# of day, no host name): two builds of one commit give one version.
#
# A source tree without git history (a tarball) takes the two values from
#   -DTWK_BUILD_SHA=<commit> -DTWK_BUILD_COUNT=<number of commits>
# and without them builds with the commit "unknown" and the version
# <project version>+0.unknown, which sorts below every build from git.
#
# Sets TWK_BUILD_COMMIT (the commit, 40 hexadecimal digits, or "unknown"),
# TWK_BUILD_DATE and TWK_PACKAGE_VERSION.
set(TWK_BUILD_SHA "" CACHE STRING "Commit the build is made from, for a source tree without git history")
set(TWK_BUILD_COUNT "" CACHE STRING "Number of commits up to TWK_BUILD_SHA, for a source tree without git history")

set(twk_sha "")
set(twk_count "")
set(twk_date "")
if(TWK_BUILD_SHA)
  set(twk_sha "${TWK_BUILD_SHA}")
  set(twk_count "${TWK_BUILD_COUNT}")
else()
  find_package(Git QUIET)
  if(GIT_FOUND AND EXISTS "${CMAKE_SOURCE_DIR}/.git")
    execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --verify -q HEAD
      WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}" OUTPUT_VARIABLE twk_sha
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND "${GIT_EXECUTABLE}" rev-list --count HEAD
      WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}" OUTPUT_VARIABLE twk_count
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND "${GIT_EXECUTABLE}" log -1 --format=%cD HEAD
      WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}" OUTPUT_VARIABLE twk_date
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --is-shallow-repository
      WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}" OUTPUT_VARIABLE twk_shallow
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(twk_shallow STREQUAL "true")
      message(WARNING "Shallow git clone: the commit count (${twk_count}) is not the branch's, so the package "
                      "version does not sort above older builds. Fetch the history (git fetch --unshallow).")
    endif()
    # Configure again when HEAD moves: HEAD itself (a checkout), its reflog
    # (every commit, reset or checkout appends to it) and the branch's ref.
    execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --git-path HEAD --git-path logs/HEAD --git-path packed-refs
      WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}" OUTPUT_VARIABLE twk_git_files
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND "${GIT_EXECUTABLE}" symbolic-ref -q HEAD
      WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}" OUTPUT_VARIABLE twk_ref
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(twk_ref)
      execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --git-path "${twk_ref}"
        WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}" OUTPUT_VARIABLE twk_ref_file
        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      string(APPEND twk_git_files "\n${twk_ref_file}")
    endif()
    string(REPLACE "\n" ";" twk_git_files "${twk_git_files}")
    foreach(f ${twk_git_files})
      get_filename_component(f "${f}" ABSOLUTE BASE_DIR "${CMAKE_SOURCE_DIR}")
      # Only files that are there: a missing input would make every build
      # configure again.
      if(EXISTS "${f}")
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${f}")
      endif()
    endforeach()
  endif()
endif()

if(NOT twk_sha MATCHES "^[0-9a-f]+$" OR NOT twk_count MATCHES "^[0-9]+$")
  if(twk_sha OR twk_count)
    message(WARNING "Build commit '${twk_sha}' or count '${twk_count}' is not usable "
                    "(TWK_BUILD_SHA: hexadecimal digits; TWK_BUILD_COUNT: a number)")
  else()
    message(WARNING "No git history and no -DTWK_BUILD_SHA=<commit> -DTWK_BUILD_COUNT=<count>: "
                    "the build's commit is \"unknown\"")
  endif()
  set(twk_sha "unknown")
  set(twk_count 0)
  set(TWK_PACKAGE_VERSION "${PROJECT_VERSION}+0.unknown")
else()
  string(SUBSTRING "${twk_sha}" 0 12 twk_short)
  set(TWK_PACKAGE_VERSION "${PROJECT_VERSION}+${twk_count}.g${twk_short}")
endif()
set(TWK_BUILD_COMMIT "${twk_sha}")
# The commit's date in RFC 2822 form, for the package's changelog; empty
# without git.
set(TWK_BUILD_DATE "${twk_date}")
message(STATUS "Build commit ${TWK_BUILD_COMMIT}, package version ${TWK_PACKAGE_VERSION}")
