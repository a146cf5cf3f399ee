# Compiler launcher, linker and warnings shared by every target.
find_program(KX_CCACHE ccache)
if(KX_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1
      "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
      ${KX_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_C_COMPILER_LAUNCHER})
endif()

find_program(KX_LLD ld.lld)
if(KX_LLD)
  add_link_options(-fuse-ld=lld)
endif()

add_compile_options(-Wall -Wextra -Werror=unused-result -Wno-missing-field-initializers
                    -fdebug-prefix-map=${CMAKE_SOURCE_DIR}=.)
# Debug info is large and slow to link; line tables are enough for sanitizer reports.
string(REPLACE "-g" "-g1" CMAKE_CXX_FLAGS_RELWITHDEBINFO "${CMAKE_CXX_FLAGS_RELWITHDEBINFO}")
# The build type of CI (.ci/run), whose binaries only run the tests once: the
# least optimisation that keeps the CPU-heavy tests fast, no debug info (crash
# reports name functions from the symbol table, not from it).
set(CMAKE_C_FLAGS_CI "-O1 -g0 -DNDEBUG")
set(CMAKE_CXX_FLAGS_CI "-O1 -g0 -DNDEBUG")

if(KX_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(KX_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread)
  add_link_options(-fsanitize=thread)
endif()

# libFuzzer builds (scripts/fuzz) use clang-16, whose <expected> from libstdc++ 12
# needs the C++20 value of __cpp_concepts.
if(KX_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link -D__cpp_concepts=202002L -Wno-macro-redefined)
endif()
