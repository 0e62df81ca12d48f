# Every dependency comes from Debian packages (scripts/install-deps); the Windows build has its
# own list.
if(WIN32)
  include(HalvestaWindows)
  return()
endif()

find_package(PkgConfig REQUIRED)
pkg_check_modules(PCSCLITE REQUIRED IMPORTED_TARGET libpcsclite)
pkg_check_modules(P11KIT REQUIRED IMPORTED_TARGET p11-kit-1)
pkg_check_modules(NSS REQUIRED IMPORTED_TARGET nss)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
find_package(Threads REQUIRED)

if(NOT HALVESTA_FUZZ)
  find_package(GTest REQUIRED)
  find_package(benchmark REQUIRED)
  include(GoogleTest)
endif()
