# Warnings are errors everywhere; sanitizers and fuzzing are whole-build switches.
add_compile_options(
  -Wall -Wextra -Wpedantic -Werror
  -Wshadow -Wconversion -Wsign-conversion -Wnon-virtual-dtor -Wold-style-cast
  -Wformat=2 -Wimplicit-fallthrough
)

if(HALVESTA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()

if(HALVESTA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "HALVESTA_FUZZ needs clang (use the fuzz preset)")
  endif()
  # Instrument everything for coverage; only fuzz targets link the fuzzer main. A sanitizer
  # finding aborts the input, so libFuzzer reports it and fuzz/run fails (UBSan would otherwise
  # print and carry on).
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()

# Compiler cache when installed: paths are taken relative to the source tree, so another
# checkout of the same sources (a CI clone) reuses what this one compiled.
find_program(HALVESTA_CCACHE ccache)
if(HALVESTA_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(halvesta_launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}
      CCACHE_NOHASHDIR=1 ${HALVESTA_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${halvesta_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${halvesta_launcher})
endif()
