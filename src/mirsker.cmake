# The hidden mirsker-init command's body (kxt/mirsker): a passphrase-protected
# key pair, its passphrase in the keyring, the SSH agent settings.
kx_library(kx_mirsker
  SOURCES kxt/mirsker.cc
  DEPS kx_base
  PRIVATE_DEPS kx_sshutils kx_clientstores kx_winlayer kx_agentcore nlohmann_json::nlohmann_json)

kx_test(mirsker_test SOURCES kxt/mirsker_test.cc DEPS kx_mirsker kx_clientstores kx_winsim TIMEOUT 300)
