# RDP broker, agent side: the helper CA and peer information, the child
# launcher, the RDP user manager, the host session table, the broker CA cache,
# the broker parent with its tunnel-manager service, and the supervisor task.
kx_library(kx_broker
  SOURCES
    localkx/peersvc/peersvc.cc
    localkx/peerchild/peerchild.cc
    osedit/osrdp/osrdp.cc
    localkx/rdpproxy/sessions.cc
    localkx/svcca/svcca.cc
    localkx/brokerparent/tmrpc.cc
    localkx/brokerparent/brokerparent.cc
    tasks/rdpproxy/rdpproxy.cc
    localkx/peersvc/recover.cc
    localkx/rdpproxy/rdpservice.cc
    localkx/broker/confine.cc
    localkx/broker/gate.cc
    localkx/broker/tls.cc
    localkx/broker/childlog.cc
    localkx/broker/broker.cc
  DEPS kx_base kx_log nlohmann_json::nlohmann_json kx_device kx_accounts kx_winlayer kx_apiclient kx_svc kx_tasks kx_winservice kx_svc_proto
  PRIVATE_DEPS OpenSSL::Crypto gRPC::grpc++ absl::synchronization)

kx_test(broker_test
  SOURCES
    localkx/peersvc/peersvc_test.cc
    localkx/rdpproxy/sessions_test.cc
    localkx/peerchild/peerchild_test.cc
    localkx/brokerparent/tmrpc_test.cc
    localkx/brokerparent/brokerparent_test.cc
    localkx/rdpproxy/rdpservice_test.cc
    localkx/broker/tls_test.cc
    localkx/broker/confine_test.cc
    localkx/broker/gate_test.cc
  DEPS kx_broker kx_agent kx_winsim kx_testsupport OpenSSL::Crypto nlohmann_json::nlohmann_json gRPC::grpc++)
target_compile_definitions(broker_test PRIVATE KX_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")

kx_fuzzer(broker_relay_fuzz SOURCES localkx/peerchild/fuzz/relay_fuzz.cc DEPS kx_broker
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/localkx/peerchild/fuzz/corpus)

kx_fuzzer(peerinfo_fuzz SOURCES localkx/peersvc/peerinfo_fuzz.cc DEPS kx_broker kx_agent
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/localkx/peersvc/testdata/fuzz)
kx_fuzzer(broker_certs_fuzz SOURCES localkx/broker/certs_fuzz.cc DEPS kx_broker kx_agent kx_testsupport nlohmann_json::nlohmann_json
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/localkx/broker/testdata/fuzz)
