# Cross-builds the Windows tree on Debian with mingw-w64 (posix threads) and
# runs what it builds under wine:
#   cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake
# Executables link statically, so they need no mingw DLLs beside them.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TESSAL_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TESSAL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TESSAL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TESSAL_MINGW_TRIPLE}-windres)

# Libraries, headers and packages come from the mingw sysroot only; programs
# (python3, the host's tools) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${TESSAL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 API level, no min/max macros, wide-character Win32 entry points,
# asio without Boost.
set(TESSAL_MINGW_DEFINES
  "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DWIN32_LEAN_AND_MEAN -DNOMINMAX -DUNICODE -D_UNICODE -DASIO_STANDALONE")
set(CMAKE_C_FLAGS_INIT "${TESSAL_MINGW_DEFINES}")
set(CMAKE_CXX_FLAGS_INIT "${TESSAL_MINGW_DEFINES}")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# ctest and add_test run the .exe files through wine, by a runner that ends
# the console hosts wine leaves holding a test's output (see the script).
find_program(TESSAL_WINE wine)
if(TESSAL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-test.sh)
endif()
