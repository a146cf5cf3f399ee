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
  PRIVATE_DEPS kx_ctf nlohmann_json::nlohmann_json fmt::fmt PkgConfig::SODIUM OpenSSL::Crypto)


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
target_link_libraries(kxt-storedriver PRIVATE kx_clientstores kx_enroll kx_ctf_server)

# SSH keys, certificates, generated ssh_config files and known_hosts
# fragments with their expiry (pkistore); the passphrase helpers are in
# kx_clientstores so the key loader can use them.
kx_library(kx_pkistore SOURCES pkistore/pkistore.cc
  DEPS kx_base kx_clientstores kx_device kx_ssh kx_sshutils kx_agentcore kx_log
  PRIVATE_DEPS OpenSSL::Crypto fmt::fmt)
kx_test(pkistore_test SOURCES pkistore/pkistore_test.cc DEPS kx_pkistore kx_winsim)

# Client-trust forwarding: messages, socket helpers and the calling end
# (kx_ctf, used by the state file), and the forwarding service (kx_ctf_server).
kx_library(kx_ctf
  SOURCES
    client_trust_forwarding/client_trust_forwarding.cc
    client_trust_forwarding/client/client.cc
  DEPS kx_base kx_agentcore kx_cachedhttp kx_svc kx_svc_proto PRIVATE_DEPS gRPC::grpc++)
kx_library(kx_ctf_server SOURCES client_trust_forwarding/server/server.cc
  DEPS kx_ctf kx_clientstores kx_apiclient kx_tasks kx_log PRIVATE_DEPS gRPC::grpc++)
kx_test(ctf_test SOURCES client_trust_forwarding/ctf_test.cc DEPS kx_ctf_server kx_winsim)
# A python3-grpcio client against kxt-storedriver's forwarding service and
# kxt-standin: enrollment, ping, team information, caching, a chained hop.
add_test(NAME ctf_python COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tests/clientstores/ctf_check.py
         $<TARGET_FILE:kxt-storedriver> $<TARGET_FILE:kxt-standin> ${CMAKE_CURRENT_SOURCE_DIR}/client_trust_forwarding)
set_tests_properties(ctf_python PROPERTIES TIMEOUT 120)

# Replays of the saved corpora (parsers of user input and of files on disk).
kx_fuzzer(url_fuzz SOURCES localkx/enroll/url_fuzz.cc DEPS kx_enroll
          CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/localkx/enroll/testdata/fuzz)
kx_fuzzer(expires_fuzz SOURCES pkistore/expires_fuzz.cc DEPS kx_pkistore
          CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/pkistore/testdata/fuzz)
kx_fuzzer(client_state_fuzz SOURCES localkx/state/state_fuzz.cc DEPS kx_clientstores
          CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/localkx/state/testdata/fuzz)
kx_fuzzer(resolver_cache_fuzz SOURCES localstore/resolver_cache_fuzz.cc DEPS kx_clientstores
          CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/localstore/testdata/resolver_fuzz)
