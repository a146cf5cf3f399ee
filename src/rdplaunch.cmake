# RDP launch: the loopback proxy and broker tunnel client, the gateway's RDP
# stream after its handshake, the per-launch .rdp folders, the RDP client
# program (viewer), and the launcher.
kx_library(kx_rdplaunch
  SOURCES
    localstore/rdpcfm/rdpcfm.cc
    localkx/clientproxy/clientproxy.cc
    localkx/rdpto/viewer.cc
  DEPS kx_base kx_log kx_device kx_winlayer kx_clientstores kx_cachedhttp kx_agentcore kx_kxt kx_svc kx_svc_proto
  PRIVATE_DEPS gRPC::grpc++ OpenSSL::Crypto fmt::fmt nlohmann_json::nlohmann_json)

kx_library(kx_rdpto
  SOURCES localkx/rdpto/launcher.cc localkx/rdpto/wiring.cc
  DEPS kx_rdplaunch kx_gwclient kx_sshto kx_kxt kx_apiclient kx_sshclient kx_jose
  PRIVATE_DEPS fmt::fmt)

kx_test(rdplaunch_test
  SOURCES
    localstore/rdpcfm/rdpcfm_test.cc
    localkx/rdpto/viewer_test.cc
    localkx/clientproxy/clientproxy_test.cc
    localkx/gwclient/rdp_test.cc
  DEPS kx_rdplaunch kx_gwclient kx_rdp_standin kx_broker kx_agent kx_winsim)

kx_test(rdpto_test
  SOURCES localkx/rdpto/launcher_test.cc
  DEPS kx_rdpto kx_rdp_standin kx_standin kx_testsupport kx_broker kx_agent kx_winsim nlohmann_json::nlohmann_json)
