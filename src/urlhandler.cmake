# The "kestrix" URL scheme: link parsing, the SSH and RDP handler tasks and
# the terminal and notification programs they start (localkx/urlhandler).
kx_library(kx_urlhandler
  SOURCES localkx/urlhandler/urlhandler.cc
  DEPS kx_base kx_log kx_tasks
  PRIVATE_DEPS kx_clientstores fmt::fmt)

kx_test(urlhandler_test SOURCES localkx/urlhandler/urlhandler_test.cc DEPS kx_urlhandler kx_clientstores)

# Replays the saved corpus in CI; to fuzz, build with clang-16 as described in src/sshutils.cmake.
kx_fuzzer(kestrixurl_fuzz SOURCES localkx/urlhandler/kestrixurl_fuzz.cc DEPS kx_urlhandler
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/localkx/urlhandler/fuzz_corpus)
