# Gateway client: TLS on OpenSSL with gRPC over its plaintext side
# (utils/ugrpc), the gateway client and its transport for the internal SSH
# client (localkx/gwclient), and the on-demand user creation call
# (localkx/sshclient/ondemand/trigger), which needs both.
kx_library(kx_ugrpc
  SOURCES
    utils/ugrpc/tls.cc
    utils/ugrpc/channel.cc
  DEPS kx_base kx_ossl gRPC::grpc++
  PRIVATE_DEPS kx_device kx_agentcore OpenSSL::SSL OpenSSL::Crypto fmt::fmt)

kx_library(kx_gwclient
  SOURCES
    localkx/gwclient/gwclient.cc
    localkx/gwclient/ssh.cc
    localkx/gwclient/rdp.cc
    localkx/gwclient/rdp_handshake.cc
    localkx/gwclient/rdp_targetpins.cc
    localkx/gwclient/pipe.cc
    localkx/gwclient/transport.cc
    localkx/gwclient/hostkey.cc
    localkx/sshclient/ondemand/trigger.cc
  DEPS kx_base kx_ugrpc kx_sshclient kx_apiclient kx_log kx_svc_proto kx_svc kx_kxt kx_rdplaunch
  PRIVATE_DEPS kx_device kx_agentcore OpenSSL::Crypto fmt::fmt nlohmann_json::nlohmann_json)

kx_test(gwclient_test
  SOURCES localkx/gwclient/gwclient_test.cc localkx/gwclient/peers_test.cc localkx/gwclient/transport_test.cc
  DEPS kx_gwclient kx_standin_gateway kx_device TIMEOUT 300)
target_compile_definitions(gwclient_test PRIVATE KX_MKPKI="${PROJECT_SOURCE_DIR}/tests/standin_gateway/mkpki.sh")

kx_fuzzer(client_pins_fuzz SOURCES localkx/gwclient/pins_fuzz.cc DEPS kx_gwclient kx_testsupport
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/localkx/gwclient/testdata/fuzz)
