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

# The REST SDK's client core and operations (library kx_lmxclient). The
# operations are generated from client/lmx/operations.def.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_lmx_dir}/operations.def)
set(_lmx_ops ${_lmx_gen}/client/lmx/services.h ${_lmx_gen}/client/lmx/services.cc)
add_custom_command(
  OUTPUT ${_lmx_ops} ${_lmx_gen}/client/lmx/services_testing.cc
  COMMAND Python3::Interpreter ${_lmx_dir}/gen_operations.py ${_lmx_dir}/operations.def ${_lmx_gen}/client/lmx
  DEPENDS ${_lmx_dir}/gen_operations.py ${_lmx_dir}/operations.def
  COMMENT "Generating the REST operations"
  VERBATIM)

kx_library(kx_lmxclient
  SOURCES
    client/lmx/client.cc
    client/lmx/configuration.cc
    client/lmx/operation.cc
    client/lmx/tokencache.cc
    client/lmx/vault_encrypt.cc
    ${_lmx_ops}
  DEPS kx_lmx kx_jose kx_cachedhttp kx_log
  PRIVATE_DEPS PkgConfig::UTF8PROC nlohmann_json::nlohmann_json fmt::fmt)

# Every operation by name, for table-driven tests.
kx_library(kx_lmxclient_testing
  SOURCES
    client/lmx/operation_testing.cc
    ${_lmx_gen}/client/lmx/services_testing.cc
  DEPS kx_lmxclient
  PRIVATE_DEPS fmt::fmt)

kx_test(lmxclient_test
  SOURCES
    client/lmx/configuration_test.cc
    client/lmx/operations_test.cc
    client/lmx/pipeline_test.cc
    client/lmx/vault_test.cc
  DEPS kx_lmxclient kx_lmxclient_testing kx_standin nlohmann_json::nlohmann_json)
target_compile_definitions(lmxclient_test PRIVATE LMX_TESTDATA="${_lmx_dir}/testdata")
