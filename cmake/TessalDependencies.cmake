# Third-party libraries, all from Debian packages.
#
# Linux tree: the packages' own CMake configs and find modules.
# Windows tree (mingw cross build): the header-only libraries are the same
# Debian headers, reached through a folder of symlinks in the build tree (the
# cross compiler must never see /usr/include itself, whose glibc headers break
# it); libcurl is a static Schannel build made by scripts/build-curl-mingw.sh.

find_package(Threads REQUIRED)

if(WIN32 AND CMAKE_CROSSCOMPILING)
  set(TESSAL_HOST_HEADERS_DIR "${CMAKE_BINARY_DIR}/host-headers" CACHE PATH
      "Folder of symlinks to the build machine's header-only libraries")
  file(MAKE_DIRECTORY "${TESSAL_HOST_HEADERS_DIR}")
  foreach(entry nlohmann asio asio.hpp spdlog fmt)
    if(NOT EXISTS "/usr/include/${entry}")
      message(FATAL_ERROR "/usr/include/${entry} is missing: run scripts/setup.sh")
    endif()
    file(CREATE_LINK "/usr/include/${entry}" "${TESSAL_HOST_HEADERS_DIR}/${entry}" SYMBOLIC)
  endforeach()
  # Every target sees them as system headers (their warnings are not ours).
  include_directories(SYSTEM "${TESSAL_HOST_HEADERS_DIR}")

  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${TESSAL_HOST_HEADERS_DIR}")
else()
  find_package(nlohmann_json 3.11 REQUIRED)
endif()

# spdlog and fmt are used header-only on every platform: one configuration for
# the Linux and the mingw trees.
add_library(tessal_spdlog INTERFACE)
target_compile_definitions(tessal_spdlog INTERFACE SPDLOG_HEADER_ONLY FMT_HEADER_ONLY SPDLOG_FMT_EXTERNAL)
# The diagnostic log's name reaches the system as the path's own wide text
# (spdlog's file names are then std::filesystem::path's native strings).
if(WIN32)
  target_compile_definitions(tessal_spdlog INTERFACE SPDLOG_WCHAR_FILENAMES)
endif()

# Standalone asio (header-only). On Windows it needs Winsock.
add_library(tessal_asio INTERFACE)
target_compile_definitions(tessal_asio INTERFACE ASIO_STANDALONE)
# asio picks its aligned allocation (std::aligned_alloc or operator new) from a
# macro of the standard library's configuration, which a file that includes
# asio before any standard header has not seen yet: two files of one program
# would then allocate with one and free with the other. Every file is told the
# same: glibc has aligned_alloc, mingw-w64 has none.
if(NOT WIN32)
  target_compile_definitions(tessal_asio INTERFACE ASIO_HAS_STD_ALIGNED_ALLOC=1)
endif()
target_link_libraries(tessal_asio INTERFACE Threads::Threads)
# asio does not see clang 14's coroutines over libstdc++'s <coroutine> (the fuzz
# build); they work when named.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_definitions(tessal_asio INTERFACE ASIO_HAS_CO_AWAIT ASIO_HAS_STD_COROUTINE)
endif()
if(WIN32)
  target_link_libraries(tessal_asio INTERFACE ws2_32 mswsock)
endif()

if(NOT WIN32)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
endif()

# An imported static library that scripts/build-<script>-mingw.sh built for
# the Windows tree, found through TESSAL_<SCRIPT>_MINGW_ROOT (by default the
# link to the script's newest build): the target, the script's short name, the
# archive under lib/, what it is (for messages), its compile definition, and
# after those the system libraries it needs.
function(tessal_mingw_library target script archive what definition)
  string(TOUPPER "${script}" key)
  set(root_var "TESSAL_${key}_MINGW_ROOT")
  set(${root_var} "$ENV{HOME}/.cache/tessal/${script}-mingw-current" CACHE PATH
      "Install folder of the static mingw ${what} (include/ and lib/${archive}), made by scripts/build-${script}-mingw.sh")
  set(root "${${root_var}}")
  if(NOT EXISTS "${root}/lib/${archive}")
    message(FATAL_ERROR "No static mingw ${what} in ${root_var} (${root}): "
                        "run scripts/build-${script}-mingw.sh and pass the folder it prints.")
  endif()
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION "${root}/lib/${archive}"
    INTERFACE_INCLUDE_DIRECTORIES "${root}/include"
    INTERFACE_COMPILE_DEFINITIONS ${definition}
    INTERFACE_LINK_LIBRARIES "${ARGN}")
endfunction()

# tessal_curl: libcurl for the HTTP client.
if(WIN32)
  tessal_mingw_library(tessal_curl curl libcurl.a libcurl CURL_STATICLIB bcrypt advapi32 crypt32 ws2_32 secur32)
else()
  find_package(CURL REQUIRED)
  add_library(tessal_curl INTERFACE)
  target_link_libraries(tessal_curl INTERFACE CURL::libcurl)
endif()

# tessal_cares: c-ares for the name resolver.
if(WIN32)
  tessal_mingw_library(tessal_cares cares libcares.a c-ares CARES_STATICLIB ws2_32 iphlpapi advapi32)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
  add_library(tessal_cares INTERFACE)
  target_link_libraries(tessal_cares INTERFACE PkgConfig::CARES)
endif()

# tessal_idn2: libidn2 for the ASCII form of international host names, in
# both trees (one algorithm on both systems).
if(WIN32)
  tessal_mingw_library(tessal_idn2 idn2 libidn2.a libidn2 IDN2_STATIC)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
  add_library(tessal_idn2 INTERFACE)
  target_link_libraries(tessal_idn2 INTERFACE PkgConfig::IDN2)
endif()

# The build machine's Python runs the generators (tools/embed_assets.py).
find_program(TESSAL_PYTHON NAMES python3 REQUIRED)

# tessal_brotli: the Brotli decoder for the embedded page. Linux: the system
# library. Windows tree: built here from Debian's brotli source, which
# scripts/fetch-brotli-source.sh unpacks (the decoder is a handful of C files).
if(WIN32)
  set(TESSAL_BROTLI_SOURCE_DIR "$ENV{HOME}/.cache/tessal/brotli-source-current" CACHE PATH
      "Unpacked brotli source (c/common, c/dec, c/include), made by scripts/fetch-brotli-source.sh")
  if(NOT EXISTS "${TESSAL_BROTLI_SOURCE_DIR}/c/dec/decode.c")
    message(FATAL_ERROR "No brotli source in TESSAL_BROTLI_SOURCE_DIR (${TESSAL_BROTLI_SOURCE_DIR}): "
                        "run scripts/fetch-brotli-source.sh and pass the folder it prints.")
  endif()
  set(brotli_c "${TESSAL_BROTLI_SOURCE_DIR}/c")
  add_library(tessal_brotli STATIC
    ${brotli_c}/common/constants.c ${brotli_c}/common/context.c ${brotli_c}/common/dictionary.c
    ${brotli_c}/common/platform.c ${brotli_c}/common/transform.c
    ${brotli_c}/dec/bit_reader.c ${brotli_c}/dec/decode.c ${brotli_c}/dec/huffman.c
    ${brotli_c}/dec/state.c)
  target_include_directories(tessal_brotli SYSTEM PUBLIC "${brotli_c}/include")
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(TESSAL_BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
  add_library(tessal_brotli INTERFACE)
  target_link_libraries(tessal_brotli INTERFACE PkgConfig::TESSAL_BROTLIDEC)
endif()

# tessal_simdjson: the fast reader for well-formed JSON documents. Linux: the
# system library. Windows tree: its single source file built here from
# Debian's simdjson source, which scripts/fetch-simdjson-source.sh unpacks.
if(WIN32)
  set(TESSAL_SIMDJSON_SOURCE_DIR "$ENV{HOME}/.cache/tessal/simdjson-source-current" CACHE PATH
      "Unpacked simdjson source (singleheader/), made by scripts/fetch-simdjson-source.sh")
  if(NOT EXISTS "${TESSAL_SIMDJSON_SOURCE_DIR}/singleheader/simdjson.cpp")
    message(FATAL_ERROR "No simdjson source in TESSAL_SIMDJSON_SOURCE_DIR (${TESSAL_SIMDJSON_SOURCE_DIR}): "
                        "run scripts/fetch-simdjson-source.sh and pass the folder it prints.")
  endif()
  add_library(tessal_simdjson STATIC "${TESSAL_SIMDJSON_SOURCE_DIR}/singleheader/simdjson.cpp")
  target_include_directories(tessal_simdjson SYSTEM PUBLIC "${TESSAL_SIMDJSON_SOURCE_DIR}/singleheader")
  # The library's own warnings are not ours.
  target_compile_options(tessal_simdjson PRIVATE -w)
else()
  find_package(simdjson REQUIRED)
  add_library(tessal_simdjson INTERFACE)
  target_link_libraries(tessal_simdjson INTERFACE simdjson::simdjson)
endif()

if(TESSAL_BUILD_TESTS)
  if(EXISTS /usr/src/googletest/CMakeLists.txt)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    # gtest's own CMake picks -pthread / the MSVC runtime itself; with mingw the
    # posix-thread compiler gives it std::thread.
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
