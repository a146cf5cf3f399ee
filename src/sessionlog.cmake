# Gateway session logs: the signed-block codec (blockseal), the file header
# (gateway/gwd/storage), block verifiers (gateway/gwd/signing), the asciicast
# exporter (kxt/gateways) and the reader behind `log verify` and `log export`
# (kxt/sessionlog).
kx_library(kx_sessionlog
  SOURCES
    blockseal/blockseal.cc
    gateway/gwd/storage/storage.cc
    gateway/gwd/signing/signing.cc
    kxt/gateways/frame_queue.cc
    kxt/gateways/asciinema.cc
    kxt/sessionlog.cc
  DEPS kx_base kx_jose kx_svc_proto
  PRIVATE_DEPS kx_log kx_ssh kx_agentcore OpenSSL::Crypto fmt::fmt)

kx_test(sessionlog_test
  SOURCES
    blockseal/blockseal_test.cc
    gateway/gwd/signing/signing_test.cc
    kxt/gateways/asciinema_test.cc
    kxt/sessionlog_test.cc
  DEPS kx_sessionlog kx_sessionlog_testing kx_log kx_agentcore)

# Replays the saved corpus in CI; to fuzz, build with clang-16 as described in src/sshutils.cmake.
kx_fuzzer(sessionlog_fuzz SOURCES kxt/sessionlog_fuzz.cc DEPS kx_sessionlog
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/kxt/sessionlog_corpus)
