# REST SDK models: client/lmx. The model code is generated at build time from
# client/lmx/models.def; the groups it declares become client/lmx/<group>.h/.cc.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(_lmx_dir ${CMAKE_CURRENT_SOURCE_DIR}/client/lmx)
set(_lmx_gen ${CMAKE_CURRENT_BINARY_DIR}/lmx_gen)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_lmx_dir}/models.def)
file(STRINGS ${_lmx_dir}/models.def _lmx_group_lines REGEX "^group ")
set(_lmx_outs ${_lmx_gen}/client/lmx/models.h)
set(_lmx_srcs)
foreach(line IN LISTS _lmx_group_lines)
  string(REGEX REPLACE "^group +([A-Za-z0-9_]+).*" "\\1" g "${line}")
  list(APPEND _lmx_outs ${_lmx_gen}/client/lmx/${g}.h ${_lmx_gen}/client/lmx/${g}.cc)
  list(APPEND _lmx_srcs ${_lmx_gen}/client/lmx/${g}.cc)
endforeach()
add_custom_command(
  OUTPUT ${_lmx_outs}
  COMMAND Python3::Interpreter ${_lmx_dir}/gen_models.py ${_lmx_dir}/models.def ${_lmx_gen}/client/lmx
  DEPENDS ${_lmx_dir}/gen_models.py ${_lmx_dir}/models.def
  COMMENT "Generating the REST models"
  VERBATIM)

kx_library(kx_lmx
  SOURCES
    client/lmx/codec.cc
    client/lmx/datetime.cc
    ${_lmx_srcs}
  DEPS kx_base nlohmann_json::nlohmann_json fmt::fmt)
target_include_directories(kx_lmx PUBLIC ${_lmx_gen})
# Every generated file pulls in nlohmann/json.hpp; a few larger units parse it
# a few times instead of once per group.
set_target_properties(kx_lmx PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 4)

kx_test(lmx_test
  SOURCES
    client/lmx/conventions_test.cc
    client/lmx/fixtures_test.cc
    client/lmx/models_test.cc
  DEPS kx_lmx)
target_compile_definitions(lmx_test PRIVATE LMX_TESTDATA="${_lmx_dir}/testdata")

kx_fuzzer(lmx_decode_fuzz SOURCES client/lmx/decode_fuzz.cc DEPS kx_lmx
          CORPUS ${_lmx_dir}/testdata/fuzz)
