# Cross-building for 64-bit Windows with Debian's mingw-w64 (the POSIX
# threads flavour, which std::thread and std::mutex need) against the static
# prefix of scripts/install-windows-deps. The programs are linked fully
# static, so Wine runs them without any DLL of the toolchain; ctest runs them
# through tests/windows/wine-run, which needs the Wine prefix that
# tests/windows/run sets up.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(RAVO_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${RAVO_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${RAVO_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${RAVO_MINGW}-windres)

# The prefix belongs to the script that builds it; ask it where it is.
if(NOT RAVO_WINDOWS_PREFIX)
  execute_process(
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../scripts/install-windows-deps --prefix
    OUTPUT_VARIABLE RAVO_WINDOWS_PREFIX OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endif()
set(RAVO_WINDOWS_PREFIX ${RAVO_WINDOWS_PREFIX} CACHE PATH "Static prefix of the Windows libraries")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES RAVO_WINDOWS_PREFIX)

# Libraries and headers from the prefix and mingw's own folder only: the
# host's /usr/include and /usr/lib must never reach the cross compiler.
set(CMAKE_FIND_ROOT_PATH ${RAVO_WINDOWS_PREFIX} /usr/${RAVO_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libstdc++, libgcc and winpthread linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

get_filename_component(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/windows/wine-run ABSOLUTE)
