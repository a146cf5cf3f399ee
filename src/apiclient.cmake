# Platform API client: client/sdk, client/useragent, cachedhttp, rootbundle.
kx_library(kx_apiclient
  SOURCES
    client/sdk/server_objects.cc
    client/sdk/token_source.cc
    client/useragent/useragent.cc
    client/useragent/version.cc
  DEPS kx_base nlohmann_json::nlohmann_json fmt::fmt)

kx_test(apiclient_test
  SOURCES
    client/sdk/server_objects_test.cc
    client/useragent/useragent_test.cc
  DEPS kx_apiclient)
