# SSH client and proxy command: the internal SSH client and its dialling
# (localkx/sshclient: client, console prompts, authentication manager,
# port-forward connections, on-demand hook), the loopback port forward
# (localkx/portforward), the default public-key callback and field validation
# (fieldcheck, fieldcheck/validators, whose character tables
# tools/idnatables/gen.mjs generates).
kx_library(kx_sshclient
  SOURCES
    localkx/sshclient/pubkey.cc
    localkx/sshclient/netconn.cc
    localkx/sshclient/sshconn.cc
    localkx/sshclient/auth_manager.cc
    localkx/sshclient/console.cc
    localkx/sshclient/forwarder.cc
    localkx/sshclient/client.cc
    localkx/sshclient/ondemand/ondemand.cc
    localkx/portforward/portforward.cc
    fieldcheck/fieldcheck.cc
    fieldcheck/validators/validators.cc
  DEPS kx_base kx_sshutils kx_ssh kx_cachedhttp kx_apiclient kx_agentcore
  PRIVATE_DEPS PkgConfig::UTF8PROC fmt::fmt nlohmann_json::nlohmann_json)

kx_test(sshclient_test
  SOURCES
    localkx/sshclient/pubkey_test.cc
    localkx/sshclient/prompts_test.cc
    localkx/sshclient/client_test.cc
    fieldcheck/validators/validators_test.cc
  DEPS kx_sshclient)

# Replay the saved corpus in CI; to fuzz, build with clang-16 as described in src/sshutils.cmake.
kx_fuzzer(hostname_fuzz SOURCES fieldcheck/validators/hostname_fuzz.cc DEPS kx_sshclient
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fieldcheck/validators/fuzz_corpus)
kx_fuzzer(proxycommand_fuzz SOURCES localkx/sshclient/proxycommand_fuzz.cc DEPS kx_sshclient
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/localkx/sshclient/proxycommand_corpus)

# Driver for end-to-end scripts and benchmarks (tests/sshclient).
add_executable(kx-sshdial ${PROJECT_SOURCE_DIR}/tests/sshclient/sshdial.cc)
target_link_libraries(kx-sshdial PRIVATE kx_sshclient)

kx_test(sshclient_openssh_test
  SOURCES localkx/sshclient/client_openssh_test.cc
  DEPS kx_sshclient TIMEOUT 600)

kx_test(portforward_test SOURCES localkx/portforward/portforward_test.cc localkx/sshclient/kbinteractive_test.cc
  DEPS kx_sshclient TIMEOUT 300)
# The dial watchdog on the real clock waits its 30 seconds.
kx_test(portforward_slow_test SOURCES localkx/portforward/portforward_slow_test.cc DEPS kx_sshclient
  TIMEOUT 300 LABELS slow)

# Host-key prompts at a tmux terminal and without one, against a loopback sshd.
add_test(NAME sshclient_hostkey_prompt
         COMMAND ${PROJECT_SOURCE_DIR}/tests/sshclient/hostkey_prompt.sh $<TARGET_FILE:kx-sshdial>)
set_tests_properties(sshclient_hostkey_prompt PROPERTIES TIMEOUT 300)
