# HTTP clients over libcurl (cachedhttp) and the trusted roots (rootbundle),
# apart from the platform API client so that any client library can use them.

# The embedded root bundle is the system's CA bundle at build time.
set(_kx_ca_bundle /etc/ssl/certs/ca-certificates.crt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_kx_ca_bundle})
file(READ ${_kx_ca_bundle} KX_ROOT_BUNDLE)
set(KX_ROOT_BUNDLE "\n${KX_ROOT_BUNDLE}")
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/rootbundle/bundle.cc.in
               ${CMAKE_CURRENT_BINARY_DIR}/rootbundle/bundle.cc @ONLY)

find_package(ZLIB REQUIRED)

kx_library(kx_cachedhttp
  SOURCES
    cachedhttp/cachedhttp.cc
    cachedhttp/curl_transport.cc
    cachedhttp/http.cc
    cachedhttp/tracing.cc
    cachedhttp/url.cc
    rootbundle/rootbundle.cc
    ${CMAKE_CURRENT_BINARY_DIR}/rootbundle/bundle.cc
  DEPS kx_base nlohmann_json::nlohmann_json fmt::fmt kx_lazycurl
  PRIVATE_DEPS OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB)
