# SSH client and proxy command: the default public-key callback
# (localkx/sshclient) and field validation (fieldcheck, fieldcheck/validators).
kx_library(kx_sshclient
  SOURCES
    localkx/sshclient/pubkey.cc
  DEPS kx_base kx_sshutils kx_ssh)

kx_test(sshclient_test
  SOURCES
    localkx/sshclient/pubkey_test.cc
  DEPS kx_sshclient)
