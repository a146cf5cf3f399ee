# Client stores: the sectioned configuration-file library (sectionfile), the
# client configuration (kxt/config), keyrings (keyring), the client state
# file (localkx/state), the disk cache (localstore/dcache) and the resolver
# cache over it (localstore/resolver_cache).
kx_library(kx_clientstores
  SOURCES
    sectionfile/sectionfile.cc
    kxt/config/config.cc
    keyring/keyring.cc
    localkx/state/state.cc
    pkistore/passphrase.cc
    localstore/dcache/dcache.cc
    localstore/resolver_cache.cc
  DEPS kx_base kx_hcl kx_log kx_columns kx_agentcore kx_cachedhttp kx_apiclient kx_winlayer
  PRIVATE_DEPS nlohmann_json::nlohmann_json fmt::fmt PkgConfig::SODIUM OpenSSL::Crypto)


kx_test(clientstores_test
  SOURCES
    sectionfile/sectionfile_test.cc
    kxt/config/config_test.cc
    keyring/keyring_test.cc
    localkx/state/state_test.cc
    localstore/dcache/dcache_test.cc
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

# Envelope encryption (keyenvelope, message pb.EncryptedData) and the sealing
# of offline-group CA keys (ca).
kx_library(kx_keyenvelope SOURCES keyenvelope/keyenvelope.cc ca/ca.cc
  DEPS kx_base kx_device kx_svc_proto PRIVATE_DEPS OpenSSL::Crypto fmt::fmt)
kx_test(keyenvelope_test SOURCES keyenvelope/keyenvelope_test.cc DEPS kx_keyenvelope)
target_compile_definitions(keyenvelope_test PRIVATE KEYENVELOPE_PROTO_DIR="${CMAKE_CURRENT_SOURCE_DIR}/keyenvelope")

# Client enrollment (browser and token) and unenrollment over the state file.
kx_library(kx_enroll SOURCES localkx/enroll/enroll.cc
  DEPS kx_base kx_clientstores kx_apiclient kx_device PRIVATE_DEPS fmt::fmt)
kx_test(enroll_test SOURCES localkx/enroll/enroll_test.cc
  DEPS kx_enroll kx_standin kx_testsupport kx_winsim kx_svc_proto)
target_compile_definitions(enroll_test PRIVATE KX_STOREDRIVER="$<TARGET_FILE:kxt-storedriver>")
add_dependencies(enroll_test kxt-storedriver)

add_executable(kxt-storedriver ${PROJECT_SOURCE_DIR}/tests/clientstores/storedriver.cc)
target_link_libraries(kxt-storedriver PRIVATE kx_clientstores kx_enroll)

# SSH keys, certificates, generated ssh_config files and known_hosts
# fragments with their expiry (pkistore); the passphrase helpers are in
# kx_clientstores so the key loader can use them.
kx_library(kx_pkistore SOURCES pkistore/pkistore.cc
  DEPS kx_base kx_clientstores kx_device kx_ssh kx_sshutils kx_agentcore kx_log
  PRIVATE_DEPS OpenSSL::Crypto fmt::fmt)
kx_test(pkistore_test SOURCES pkistore/pkistore_test.cc DEPS kx_pkistore kx_winsim)
