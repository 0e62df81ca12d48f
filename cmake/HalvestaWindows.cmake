# The Windows build's dependencies (docs/windows.md): OpenSSL's libcrypto, GoogleTest and
# Google Benchmark cross-built from Debian's source packages by scripts/windows-deps and cached
# by version outside the build folder; the PKCS#11 header from p11-kit (it switches to the
# Windows ABI itself: 1-byte packing, and CK_ULONG is 4 bytes since long is); WinSCard and the
# other system libraries from mingw-w64.
set(halvesta_deps_file ${CMAKE_BINARY_DIR}/deps.txt)
set(halvesta_deps_ok FALSE)
if(EXISTS ${halvesta_deps_file})
  file(STRINGS ${halvesta_deps_file} halvesta_deps_lines)
  set(halvesta_deps_ok TRUE)
  foreach(line IN LISTS halvesta_deps_lines)
    string(REGEX MATCH "^([a-z]+)=(.*)$" _ "${line}")
    if(NOT EXISTS "${CMAKE_MATCH_2}/.done")
      set(halvesta_deps_ok FALSE)
    endif()
  endforeach()
endif()
if(NOT halvesta_deps_ok)
  message(STATUS "Cross-building OpenSSL, GoogleTest and Google Benchmark (cached after the first time)")
  execute_process(
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/windows-deps ${CMAKE_BINARY_DIR} ${halvesta_deps_file}
    RESULT_VARIABLE rv)
  if(NOT rv EQUAL 0)
    message(FATAL_ERROR "scripts/windows-deps failed (${rv})")
  endif()
  file(STRINGS ${halvesta_deps_file} halvesta_deps_lines)
endif()
foreach(line IN LISTS halvesta_deps_lines)
  string(REGEX MATCH "^([a-z]+)=(.*)$" _ "${line}")
  set(halvesta_${CMAKE_MATCH_1}_prefix ${CMAKE_MATCH_2})
endforeach()

add_library(OpenSSL::Crypto STATIC IMPORTED)
set_target_properties(OpenSSL::Crypto PROPERTIES
  IMPORTED_LOCATION ${halvesta_openssl_prefix}/lib/libcrypto.a
  INTERFACE_INCLUDE_DIRECTORIES ${halvesta_openssl_prefix}/include
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;advapi32;user32")

# Only the header of p11-kit: its folder holds nothing else a Windows build could pick up.
add_library(PkgConfig::P11KIT INTERFACE IMPORTED)
set_target_properties(PkgConfig::P11KIT PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES /usr/include/p11-kit-1)

add_library(PkgConfig::PCSCLITE INTERFACE IMPORTED)
set_target_properties(PkgConfig::PCSCLITE PROPERTIES INTERFACE_LINK_LIBRARIES winscard)

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
set(GTest_DIR ${halvesta_googletest_prefix}/lib/cmake/GTest)
set(benchmark_DIR ${halvesta_benchmark_prefix}/lib/cmake/benchmark)
find_package(GTest REQUIRED CONFIG)
find_package(benchmark REQUIRED CONFIG)
include(GoogleTest)

# Windows 10 API level; Unicode names are spelled out (the W functions) where we use them.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)
# p11-kit's header declares the C_* functions dllimport unless told they are exported here.
add_compile_definitions(CRYPTOKI_EXPORTS)

# The Wine prefix the tests run in, made once per build folder before any test runs, so that
# tests running side by side never race to create it.
if(CMAKE_CROSSCOMPILING_EMULATOR AND NOT EXISTS ${CMAKE_BINARY_DIR}/wineprefix/system.reg)
  message(STATUS "Making the Wine prefix ${CMAKE_BINARY_DIR}/wineprefix")
  execute_process(COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} wineboot --init
                  OUTPUT_QUIET ERROR_QUIET)
endif()
