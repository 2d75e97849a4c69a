# The source revision the build describes (lib/build_info.h): TESSAL_GIT_BRANCH,
# TESSAL_GIT_COMMIT and TESSAL_GIT_DIRTY ("clean", "dirty" or "unknown") of the
# checkout at CMAKE_SOURCE_DIR, and TESSAL_BUILT, the build time (UTC,
# YYYY-MM-DDTHH:MM:SSZ; SOURCE_DATE_EPOCH gives it, as to every CMake time
# stamp). Checked by tools/source_revision_test.py.

find_package(Git QUIET)
set(TESSAL_GIT_BRANCH "unknown")
set(TESSAL_GIT_COMMIT "unknown")
set(TESSAL_GIT_DIRTY "unknown")
if(GIT_FOUND)
  execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --abbrev-ref HEAD
    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}" OUTPUT_VARIABLE branch OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE branch_status ERROR_QUIET)
  execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --short=12 HEAD
    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}" OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE commit_status ERROR_QUIET)
  execute_process(COMMAND "${GIT_EXECUTABLE}" status --porcelain --untracked-files=no
    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}" OUTPUT_VARIABLE changes RESULT_VARIABLE status_status
    ERROR_QUIET)
  if(branch_status EQUAL 0)
    set(TESSAL_GIT_BRANCH "${branch}")
  endif()
  if(commit_status EQUAL 0)
    set(TESSAL_GIT_COMMIT "${commit}")
  endif()
  if(status_status EQUAL 0)
    if(changes STREQUAL "")
      set(TESSAL_GIT_DIRTY "clean")
    else()
      set(TESSAL_GIT_DIRTY "dirty")
    endif()
  endif()
  execute_process(COMMAND "${GIT_EXECUTABLE}" diff HEAD --binary
    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}" OUTPUT_VARIABLE diff RESULT_VARIABLE diff_status
    ERROR_QUIET)
  if(commit_status EQUAL 0 AND diff_status EQUAL 0)
    string(SHA256 diff_digest "${diff}")
    set(tessal_source_state "${TESSAL_GIT_BRANCH} ${TESSAL_GIT_COMMIT} ${diff_digest}")
  endif()
endif()
# The build time, kept from an earlier configure while the sources are what
# they were then (the same branch, commit and changes to it): every change
# written into build_info.cpp relinks everything built on it, so configuring
# again must not change it by itself. Without git the sources cannot be told
# apart and each configure takes the time anew.
if(NOT DEFINED tessal_source_state OR NOT DEFINED TESSAL_BUILT_AT
   OR NOT tessal_source_state STREQUAL TESSAL_BUILT_SOURCES)
  string(TIMESTAMP built "%Y-%m-%dT%H:%M:%SZ" UTC)
  set(TESSAL_BUILT_AT "${built}" CACHE INTERNAL "The build time of TESSAL_BUILT_SOURCES")
  set(TESSAL_BUILT_SOURCES "${tessal_source_state}" CACHE INTERNAL
      "The branch, commit and changes to it that TESSAL_BUILT_AT is the build time of")
endif()
set(TESSAL_BUILT "${TESSAL_BUILT_AT}")
