# Third-party libraries, all from Debian packages. The Windows tree reaches the
# header-only ones through a folder of symlinks (see the mingw toolchain file).

find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)

# spdlog and fmt are used header-only on every platform: one configuration for
# the Linux and the mingw trees.
add_library(tessal_spdlog INTERFACE)
target_compile_definitions(tessal_spdlog INTERFACE SPDLOG_HEADER_ONLY FMT_HEADER_ONLY SPDLOG_FMT_EXTERNAL)

if(NOT WIN32)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
endif()

if(TESSAL_BUILD_TESTS)
  if(EXISTS /usr/src/googletest/CMakeLists.txt)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    if(NOT TARGET GTest::gtest_main)
      add_library(GTest::gtest ALIAS gtest)
      add_library(GTest::gtest_main ALIAS gtest_main)
      add_library(GTest::gmock ALIAS gmock)
    endif()
  else()
    find_package(GTest REQUIRED)
  endif()
endif()

if(TESSAL_BUILD_BENCHMARKS AND NOT WIN32)
  find_package(benchmark QUIET)
endif()
