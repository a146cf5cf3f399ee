# SSH client and proxy command: the SSH orchestrator (localkx/sshto: the ssh
# command wrapper, generated ssh_config for connection hops, the last-hop
# client) and target resolution with its cache (localkx/resolver).
kx_library(kx_sshto
  SOURCES
    localkx/resolver/resolver.cc
    localkx/sshto/wrapper.cc
    localkx/sshto/internal.cc
    localkx/sshto/hops.cc
    localkx/sshto/resolve.cc
  DEPS kx_base kx_log kx_gwclient kx_sshutils kx_sshclient kx_apiclient kx_clientstores kx_pkistore kx_kxt kx_agentcore
  PRIVATE_DEPS fmt::fmt nlohmann_json::nlohmann_json)

kx_test(sshto_test
  SOURCES
    localkx/resolver/resolver_test.cc
    localkx/sshto/wrapper_test.cc
    localkx/sshto/hops_test.cc
    localkx/sshto/resolve_test.cc
  DEPS kx_sshto nlohmann_json::nlohmann_json)

# Two loopback sshd: OpenSSH reads the generated configuration.
kx_test(sshto_openssh_test SOURCES localkx/sshto/hops_openssh_test.cc DEPS kx_sshto nlohmann_json::nlohmann_json
  TIMEOUT 300)

# The last hop against real sshd processes and the stand-in gateway.
kx_test(sshto_internal_test
  SOURCES localkx/sshto/internal_test.cc
  DEPS kx_sshto kx_standin_gateway TIMEOUT 300)
target_compile_definitions(sshto_internal_test PRIVATE KX_MKPKI="${PROJECT_SOURCE_DIR}/tests/standin_gateway/mkpki.sh")
