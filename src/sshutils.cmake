# SSH configuration, keys and terminal.
kx_library(kx_sshutils
  SOURCES
    sshutils/match/match.cc
    sshutils/conf/types.cc
    sshutils/conf/config.cc
    sshutils/conf/lexer.cc
    sshutils/conf/parser.cc
    sshutils/conf/expand.cc
    sshutils/conf/resolve.cc
    sshutils/conf/writer.cc
  DEPS kx_base fmt::fmt
  PRIVATE_DEPS PkgConfig::UTF8PROC OpenSSL::Crypto)

kx_test(kx_sshutils_test
  SOURCES
    sshutils/match/match_test.cc
    sshutils/conf/types_test.cc
    sshutils/conf/parser_test.cc
    sshutils/conf/writer_test.cc
    sshutils/conf/resolve_test.cc
    sshutils/conf/openssh_test.cc
  DEPS kx_sshutils OpenSSL::Crypto)
