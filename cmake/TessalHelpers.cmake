# Project helpers: warning flags and test registration.

function(tessal_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
  endif()
  # GCC 12 pairs asio's coroutine-frame operator new and delete wrongly in
  # optimised code (the Windows tree) and reports a mismatch that is not there.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
  endif()
  if(TESSAL_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE $<IF:$<CXX_COMPILER_ID:MSVC>,/WX,-Werror>)
  endif()
endfunction()

# tessal_add_test(NAME name SOURCES a_test.cpp ... LIBS lib ... [HELPER_MODE_MAIN])
# One executable per family, registered with ctest as a whole so that the
# Windows tree can run it under wine without discovery at build time.
# HELPER_MODE_MAIN: a main() that first answers the program's helper mode, for
# tests whose gentle stops run this very executable as the helper.
function(tessal_add_test)
  cmake_parse_arguments(ARG "HELPER_MODE_MAIN" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT TESSAL_BUILD_TESTS)
    return()
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  if(ARG_HELPER_MODE_MAIN)
    target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} tessal_helper_mode_main)
  else()
    target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  endif()
  # A test sits above every layer and may include any header (see tessal_layer).
  target_include_directories(${ARG_NAME} PRIVATE "${PROJECT_SOURCE_DIR}/src")
  tessal_warnings(${ARG_NAME})
  add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME} --gtest_brief=1)
  set_tests_properties(${ARG_NAME} PROPERTIES TIMEOUT 600)
endfunction()

# tessal_add_benchmark(NAME name SOURCES a_bench.cpp ... LIBS lib ...)
function(tessal_add_benchmark)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT TESSAL_BUILD_BENCHMARKS OR NOT TARGET benchmark::benchmark)
    return()
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} benchmark::benchmark)
  target_include_directories(${ARG_NAME} PRIVATE "${PROJECT_SOURCE_DIR}/src")
  tessal_warnings(${ARG_NAME})
endfunction()

# tessal_embed_page(OUT.cpp DIR NAMESPACE): every file under DIR as a
# Brotli-compressed entry of a host::EmbeddedAssets table with its CSP script
# hashes (tools/embed_assets.py), regenerated when any file or folder changes.
function(tessal_embed_page out dir namespace)
  set(output "${CMAKE_CURRENT_BINARY_DIR}/${out}")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${TESSAL_PYTHON}" "${CMAKE_SOURCE_DIR}/tools/embed_assets.py" page "${dir}" "${output}"
            "${namespace}" --depfile "${output}.d"
    DEPENDS "${CMAKE_SOURCE_DIR}/tools/embed_assets.py" "${dir}/index.html"
    DEPFILE "${output}.d"
    COMMENT "Embedding ${dir}"
    VERBATIM)
endfunction()

# tessal_embed_text(OUT.cpp FILE NAMESPACE NAME): the file's text as a
# std::string_view NAME in NAMESPACE.
function(tessal_embed_text out file namespace name)
  set(output "${CMAKE_CURRENT_BINARY_DIR}/${out}")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${TESSAL_PYTHON}" "${CMAKE_SOURCE_DIR}/tools/embed_assets.py" text "${file}" "${output}"
            "${namespace}" "${name}"
    DEPENDS "${CMAKE_SOURCE_DIR}/tools/embed_assets.py" "${file}"
    COMMENT "Embedding ${file}"
    VERBATIM)
endfunction()

# tessal_use_singbox_standin(target): the test target runs the sing-box
# stand-in (tests/standins/singbox), found through TESSAL_SINGBOX_STANDIN.
function(tessal_use_singbox_standin target)
  if(NOT TARGET ${target})
    return()
  endif()
  target_compile_definitions(${target} PRIVATE TESSAL_SINGBOX_STANDIN="${TESSAL_SINGBOX_STANDIN}")
  add_dependencies(${target} ${TESSAL_SINGBOX_STANDIN_TARGET})
endfunction()

# tessal_use_tun2proxy_standin(target): the test target runs the tun2proxy
# stand-in (tests/standins/tun2proxy), found through TESSAL_TUN2PROXY_STANDIN.
function(tessal_use_tun2proxy_standin target)
  if(NOT TARGET ${target})
    return()
  endif()
  target_compile_definitions(${target} PRIVATE
    TESSAL_TUN2PROXY_STANDIN="$<TARGET_FILE:tun2proxy_standin>")
  add_dependencies(${target} tun2proxy_standin)
endfunction()

# tessal_add_real_engine_test(NAME name SOURCES ... LIBS ... [NEEDS_TUN2PROXY]):
# a test of the real engine (TESSAL_REAL_SINGBOX; with NEEDS_TUN2PROXY also the
# real tunnel helper, TESSAL_REAL_TUN2PROXY), labelled "real_engine". Built only
# when the paths are set. The target links tessal_real_check (testing/
# real_engine.h: the programs' paths and digests, computed by the build).
function(tessal_add_real_engine_test)
  cmake_parse_arguments(ARG "NEEDS_TUN2PROXY" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT TESSAL_BUILD_TESTS OR NOT TARGET tessal_real_check)
    return()
  endif()
  if(ARG_NEEDS_TUN2PROXY AND TESSAL_REAL_TUN2PROXY STREQUAL "")
    return()
  endif()
  tessal_add_test(NAME ${ARG_NAME} SOURCES ${ARG_SOURCES} LIBS ${ARG_LIBS} tessal_real_check)
  set_tests_properties(${ARG_NAME} PROPERTIES LABELS real_engine)
endfunction()

# tessal_layer(target FOLDER folder [ONLY a.h ...] [EXCEPT a.h ...] LINKS lower ...)
# One layer of src/ as a static library (created when it does not exist yet)
# that links only the layers under it. Its headers are reached through a view
# of its own, <build>/layers/<target>/<folder>, a link to src/<folder> (or, with
# ONLY or EXCEPT, links to those of its headers), so that a source sees the
# headers of its own layer and of the layers it links and nothing above: an
# include that runs back up does not compile. tools/layers.py checks the same
# order over the whole tree.
function(tessal_layer target)
  cmake_parse_arguments(ARG "" "FOLDER" "ONLY;EXCEPT;LINKS" ${ARGN})
  set(source "${PROJECT_SOURCE_DIR}/src/${ARG_FOLDER}")
  set(view "${PROJECT_BINARY_DIR}/layers/${target}")
  set(link "${view}/${ARG_FOLDER}")
  if(NOT TARGET ${target})
    add_library(${target} STATIC)
  endif()
  file(MAKE_DIRECTORY "${view}")
  if(ARG_ONLY OR ARG_EXCEPT)
    if(IS_SYMLINK "${link}")
      file(REMOVE "${link}")
    endif()
    file(MAKE_DIRECTORY "${link}")
    file(GLOB stale "${link}/*.h")
    if(stale)
      file(REMOVE ${stale})
    endif()
    file(GLOB headers CONFIGURE_DEPENDS RELATIVE "${source}" "${source}/*.h")
    foreach(header IN LISTS headers)
      if(ARG_ONLY AND NOT header IN_LIST ARG_ONLY)
        continue()
      endif()
      if(header IN_LIST ARG_EXCEPT)
        continue()
      endif()
      file(CREATE_LINK "${source}/${header}" "${link}/${header}" SYMBOLIC COPY_ON_ERROR)
    endforeach()
  elseif(NOT IS_SYMLINK "${link}")
    file(CREATE_LINK "${source}" "${link}" SYMBOLIC)
  endif()
  target_include_directories(${target} PUBLIC "${view}")
  target_link_libraries(${target} PUBLIC ${ARG_LINKS})
  tessal_warnings(${target})
  set_property(GLOBAL APPEND PROPERTY TESSAL_LAYERS ${target})
endfunction()
