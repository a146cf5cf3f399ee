# SSH client and proxy command: the proxy-command bridge (localkx/proxycommand):
# traffic observer and traffic log, channel proxies, bridge server, dialers.
kx_library(kx_proxycommand
  SOURCES
    localkx/proxycommand/observer.cc
    localkx/proxycommand/proxy.cc
    localkx/proxycommand/bridge.cc
    localkx/proxycommand/dialer.cc
    localkx/proxycommand/orchestrator.cc
  DEPS kx_base kx_log kx_ssh kx_agentcore kx_sshutils kx_sshclient kx_sshto kx_pkistore kx_apiclient kx_clientstores kx_kxt
       kx_ctf_server
  PRIVATE_DEPS kx_svc fmt::fmt)

kx_test(proxycommand_test
  SOURCES
    localkx/proxycommand/observer_test.cc
    localkx/proxycommand/bridge_test.cc
    localkx/proxycommand/dialer_test.cc
  DEPS kx_proxycommand kx_svc)
