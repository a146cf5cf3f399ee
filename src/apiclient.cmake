# Platform API client: client/sdk, client/useragent; HTTP in kx_cachedhttp
# (src/cachedhttp.cmake).

find_package(ZLIB REQUIRED)

kx_library(kx_apiclient
  SOURCES
    client/sdk/access.cc
    client/sdk/client.cc
    client/sdk/connection_info.cc
    client/sdk/enroll.cc
    client/sdk/json_types.cc
    client/sdk/log.cc
    client/sdk/pipeline.cc
    client/sdk/reporting.cc
    client/sdk/resolve.cc
    client/sdk/secrets.cc
    client/sdk/server_objects.cc
    client/sdk/paging.cc
    client/sdk/search.cc
    client/sdk/server_sync.cc
    client/sdk/sessions.cc
    client/sdk/token_source.cc
    client/useragent/useragent.cc
  DEPS kx_base kx_cachedhttp kx_agentcore kx_log kx_labels kx_jose kx_lmxclient kx_ssh nlohmann_json::nlohmann_json
       fmt::fmt kx_lazycurl
  PRIVATE_DEPS OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB)

kx_test(apiclient_test
  SOURCES
    cachedhttp/cachedhttp_test.cc
    client/sdk/connection_info_test.cc
    client/sdk/endpoints_test.cc
    client/sdk/pipeline_test.cc
    client/sdk/server_objects_test.cc
    client/sdk/search_test.cc
    client/sdk/secrets_test.cc
    client/sdk/sessions_test.cc
    client/sdk/user_endpoints_test.cc
    client/useragent/useragent_test.cc
  DEPS kx_apiclient kx_testsupport PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto)

# Filing a browser login into the client's team state needs the client
# stores, which themselves use kx_apiclient.
kx_library(kx_clientbinding SOURCES client/sdk/binding.cc DEPS kx_apiclient kx_clientstores)
kx_test(clientbinding_test SOURCES client/sdk/binding_test.cc
        DEPS kx_clientbinding kx_winsim kx_testsupport PkgConfig::HTTPLIB)

# Replays the saved corpus in CI. To fuzz, build with clang-16 as described in
# src/sshutils.cmake, then:
#   build-fuzz/src/apiclient_answers_fuzz -max_total_time=300 /tmp/corpus src/client/sdk/testdata/fuzz
kx_fuzzer(apiclient_answers_fuzz SOURCES client/sdk/answers_fuzz.cc DEPS kx_apiclient
          CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/client/sdk/testdata/fuzz)
