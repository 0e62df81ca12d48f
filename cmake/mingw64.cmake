# Cross-compiling for 64-bit Windows with mingw-w64 (docs/windows.md). The -posix compilers are
# the ones with std::thread and std::mutex; everything links statically, so a DLL or program
# needs only the system's own DLLs. Programs run under Wine (headless, its messages silenced)
# in a prefix of the build folder's own, made on first use.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(halvesta_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${halvesta_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${halvesta_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${halvesta_mingw}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${halvesta_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

option(HALVESTA_MINGW_NO_EMULATOR "Do not run the built programs under Wine" OFF)
find_program(HALVESTA_WINE64 wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(HALVESTA_WINE64 wine64)
if(HALVESTA_WINE64 AND NOT HALVESTA_MINGW_NO_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${CMAKE_COMMAND} -E env WINEDEBUG=-all WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix
      WINEDLLOVERRIDES=winemenubuilder.exe=d DISPLAY=
      sh ${CMAKE_CURRENT_LIST_DIR}/../tools/wine/emulator ${HALVESTA_WINE64})
endif()
