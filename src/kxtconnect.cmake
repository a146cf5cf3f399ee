# The client's connection commands (kxt/connect: ssh, proxycommand,
# ssh-config, putty, winscp) and the launch of the Windows SSH clients
# (localkx/extcmd). They sit above the SSH orchestrator, which itself builds
# on the command layer, so the program adds their entries to the table.
kx_library(kx_extcmd
  SOURCES localkx/extcmd/extcmd.cc
  DEPS kx_base kx_log kx_ssh kx_sshutils kx_sshto
  PRIVATE_DEPS fmt::fmt)

kx_library(kx_kxtconnect
  SOURCES kxt/connect.cc
  DEPS kx_kxt kx_sshto kx_proxycommand kx_extcmd kx_rdpto kx_sshutils kx_agentcore
  PRIVATE_DEPS fmt::fmt)

kx_test(kxtconnect_test
  SOURCES
    kxt/connect_test.cc
    kxt/servers_test.cc
    localkx/extcmd/extcmd_test.cc
  DEPS kx_kxtconnect nlohmann_json::nlohmann_json)
