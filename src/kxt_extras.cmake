# The client commands over the tool libraries (session logs, kubeconfig, URL
# links, mirsker-init, disconnected mode and developer commands). Their own
# library, so the session core and what it serves (the agent links the
# command-line core) stay free of the connection stack.
kx_library(kx_kxtextras
  SOURCES
    kxt/extras.cc
    kxt/logs.cc
    kxt/urlcmd.cc
    kxt/gateways/dm.cc
    kxt/gateways/dev.cc
    kxt/gateways/table.cc
    kxt/gateways/activate.cc
  DEPS kx_kxt kx_sessionlog kx_kubernetes kx_urlhandler kx_mirsker kx_winlayer kx_proxycommand kx_gwclient kx_sshto
       kx_rdpto
  PRIVATE_DEPS kx_keyenvelope kx_svc gRPC::grpc++ OpenSSL::Crypto nlohmann_json::nlohmann_json fmt::fmt)
# The session's forwarded tokens, and the kubeconfig that login keeps in step.
target_sources(kx_kxt PRIVATE kxt/k8s.cc)
target_link_libraries(kx_kxt PUBLIC kx_kubernetes PRIVATE kx_ctf kx_keyenvelope kx_svc gRPC::grpc++ OpenSSL::Crypto)

kx_test(kxt_extras_test
  SOURCES
    kxt/kxtui_ctf_test.cc
    kxt/extras_test.cc
    kxt/gateways/dm_test.cc
    kxt/gateways/dev_endpoint_test.cc
  DEPS kx_kxtextras kx_ctf_server kx_keyenvelope kx_winsim nlohmann_json::nlohmann_json gRPC::grpc++)

# The tool commands through the real kxt against the stand-in (tests/kxt).
add_test(NAME kxt_extras_e2e COMMAND ${PROJECT_SOURCE_DIR}/tests/kxt/extras_e2e.sh $<TARGET_FILE:kxt>
         $<TARGET_FILE:kxt-standin> $<TARGET_FILE:sessionlog-tool> $<TARGET_FILE:simhost>
         $<TARGET_FILE:kxt-standin-gateway> ${PROJECT_SOURCE_DIR}/tests/standin_gateway/mkpki.sh)
set_tests_properties(kxt_extras_e2e PROPERTIES TIMEOUT 480 LABELS slow RESOURCE_GROUPS ${KX_TEST_CPU_BUSY})
