# The wait guard of the Windows tree.
#
# mingw-w64 has no futex, so libstdc++ 12 waits on an atomic (std::barrier,
# std::latch, std::counting_semaphore, atomic<T>::wait) through a condition
# variable: it looks at the value, then takes the lock and waits, and a
# notify that falls in between wakes nobody. On a busy machine the waiter
# then sleeps for ever. Waits here use a mutex and a condition variable.
#
# The guard makes including <barrier> or <latch> a compile error in this tree:
# a folder placed before the toolchain's headers holds one of each that stops
# with the reason. (<semaphore> stays reachable: <stop_token> includes it.)

function(tessal_wait_guard)
  if(NOT (WIN32 AND CMAKE_CROSSCOMPILING))
    return()
  endif()
  set(folder "${CMAKE_BINARY_DIR}/wait-guard")
  foreach(header barrier latch)
    file(CONFIGURE OUTPUT "${folder}/${header}" CONTENT
      "#error \"<${header}> loses wake-ups in this tree (no futex): wait on a mutex and a condition variable\"\n")
  endforeach()
  include_directories(BEFORE SYSTEM "${folder}")
endfunction()

tessal_wait_guard()
