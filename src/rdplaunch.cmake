# RDP launch: the loopback proxy and broker tunnel client, the per-launch
# .rdp folders, the RDP client program (viewer) and the launcher.
kx_library(kx_rdplaunch
  SOURCES
    localstore/rdpcfm/rdpcfm.cc
    localkx/clientproxy/clientproxy.cc
    localkx/rdpto/viewer.cc
  DEPS kx_base kx_log kx_device kx_winlayer kx_clientstores kx_cachedhttp kx_agentcore kx_svc kx_svc_proto
  PRIVATE_DEPS gRPC::grpc++ OpenSSL::Crypto fmt::fmt)

kx_test(rdplaunch_test
  SOURCES
    localstore/rdpcfm/rdpcfm_test.cc
    localkx/rdpto/viewer_test.cc
    localkx/clientproxy/clientproxy_test.cc
  DEPS kx_rdplaunch kx_rdp_standin kx_broker kx_agent kx_winsim)
