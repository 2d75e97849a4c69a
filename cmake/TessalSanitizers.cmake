# TESSAL_SANITIZE_THREAD and TESSAL_SANITIZE_ADDRESS: every target of the tree
# (the program, the libraries, the tests and the stand-ins they start) is
# compiled and linked with the sanitizer, so a child process reports too.
# A finding fails the process: ThreadSanitizer exits 66 at the end, and
# AddressSanitizer and UndefinedBehaviorSanitizer abort at the first one.

if(TESSAL_SANITIZE_THREAD AND TESSAL_SANITIZE_ADDRESS)
  message(FATAL_ERROR "TESSAL_SANITIZE_THREAD and TESSAL_SANITIZE_ADDRESS exclude each other: use two trees")
endif()
if((TESSAL_SANITIZE_THREAD OR TESSAL_SANITIZE_ADDRESS) AND (WIN32 OR MSVC))
  message(FATAL_ERROR "The sanitizer builds are Linux trees (g++ or clang)")
endif()

if(TESSAL_SANITIZE_THREAD)
  set(tessal_sanitizer_flags -fsanitize=thread)
  # GCC's ThreadSanitizer does not model std::atomic_thread_fence and says so
  # for every use in the standard headers.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-tsan>)
  endif()
elseif(TESSAL_SANITIZE_ADDRESS)
  set(tessal_sanitizer_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined)
endif()

if(tessal_sanitizer_flags)
  add_compile_options(${tessal_sanitizer_flags} -fno-omit-frame-pointer)
  add_link_options(${tessal_sanitizer_flags})
endif()

# A sanitizer's link takes 1 to 1.6 GB of memory, and a build of the whole
# tree links some seventy programs: with as many links at once as compile
# jobs, a machine doing other work runs out of memory and the linker is
# killed. The links share a pool of one job per 2 GB of the memory free when
# the tree is configured (TESSAL_LINK_JOBS sets it instead).
set(TESSAL_LINK_JOBS "" CACHE STRING "Links run at once in a sanitizer tree (empty: one per 2 GB free)")
if(tessal_sanitizer_flags AND CMAKE_GENERATOR MATCHES "Ninja")
  if(TESSAL_LINK_JOBS)
    set(tessal_link_jobs ${TESSAL_LINK_JOBS})
  else()
    cmake_host_system_information(RESULT tessal_free_mib QUERY AVAILABLE_PHYSICAL_MEMORY)
    math(EXPR tessal_link_jobs "${tessal_free_mib} / 2048")
    if(tessal_link_jobs LESS 1)
      set(tessal_link_jobs 1)
    endif()
  endif()
  set_property(GLOBAL APPEND PROPERTY JOB_POOLS tessal_link=${tessal_link_jobs})
  set(CMAKE_JOB_POOL_LINK tessal_link)
  message(STATUS "Sanitizer links at once: ${tessal_link_jobs}")
endif()
