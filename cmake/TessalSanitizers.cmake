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
