# SSH client and proxy command: the default public-key callback
# (localkx/sshclient) and field validation (fieldcheck, fieldcheck/validators,
# whose character tables tools/idnatables/gen.mjs generates).
kx_library(kx_sshclient
  SOURCES
    localkx/sshclient/pubkey.cc
    fieldcheck/fieldcheck.cc
    fieldcheck/validators/validators.cc
  DEPS kx_base kx_sshutils kx_ssh
  PRIVATE_DEPS PkgConfig::UTF8PROC fmt::fmt)

kx_test(sshclient_test
  SOURCES
    localkx/sshclient/pubkey_test.cc
    fieldcheck/validators/validators_test.cc
  DEPS kx_sshclient)

# Replay the saved corpus in CI; to fuzz, build with clang-16 as described in src/sshutils.cmake.
kx_fuzzer(hostname_fuzz SOURCES fieldcheck/validators/hostname_fuzz.cc DEPS kx_sshclient
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fieldcheck/validators/fuzz_corpus)
