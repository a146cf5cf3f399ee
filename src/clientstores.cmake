# Client stores: the sectioned configuration-file library (sectionfile), the
# client configuration (kxt/config), keyrings (keyring) and the client state
# file (localkx/state).
kx_library(kx_clientstores
  SOURCES
    sectionfile/sectionfile.cc
    kxt/config/config.cc
    keyring/keyring.cc
    localkx/state/state.cc
  DEPS kx_base kx_hcl kx_log kx_columns kx_agentcore kx_cachedhttp kx_apiclient kx_winlayer
  PRIVATE_DEPS nlohmann_json::nlohmann_json fmt::fmt PkgConfig::SODIUM)

add_executable(kxt-storedriver ${PROJECT_SOURCE_DIR}/tests/clientstores/storedriver.cc)
target_link_libraries(kxt-storedriver PRIVATE kx_clientstores)

kx_test(clientstores_test
  SOURCES
    sectionfile/sectionfile_test.cc
    kxt/config/config_test.cc
    keyring/keyring_test.cc
    localkx/state/state_test.cc
    ${PROJECT_SOURCE_DIR}/tests/clientstores/race_test.cc
  DEPS kx_clientstores kx_winsim nlohmann_json::nlohmann_json)
add_dependencies(clientstores_test kxt-storedriver)
target_compile_definitions(clientstores_test PRIVATE
  KX_SYSTEM_PYTHON="/usr/bin/python3"
  KX_STATE_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/localkx/state/testdata"
  KX_STOREDRIVER="$<TARGET_FILE:kxt-storedriver>")

# Parse, print, parse again to equal values, and decode into the client
# configuration. To fuzz, build with clang-16 as described in src/sshutils.cmake.
kx_fuzzer(hcl_fuzz SOURCES lib/hcl/hcl_fuzz.cc DEPS kx_clientstores
          CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/lib/hcl/testdata/fuzz)
