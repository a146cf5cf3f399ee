# SSH configuration, keys and terminal.
# The ssh_config reader alone, for programs that need nothing else of SSH.
kx_library(kx_sshconf
  SOURCES
    sshutils/match/match.cc
    sshutils/conf/types.cc
    sshutils/conf/config.cc
    sshutils/conf/lexer.cc
    sshutils/conf/parser.cc
    sshutils/conf/expand.cc
    sshutils/conf/resolve.cc
    sshutils/conf/writer.cc
  DEPS kx_base fmt::fmt)

kx_library(kx_sshutils
  SOURCES
    sshutils/errors.cc
    sshutils/hostkeys.cc
    sshutils/identity.cc
    sshutils/settings.cc
    sshutils/agentkeyring.cc
    sshagent/agent.cc
    keyparse/keyparse.cc
    utils/sshkeygen/sshkeygen.cc
    terminal/prompter.cc
  DEPS kx_sshconf kx_base kx_log kx_ssh kx_device kx_agentcore kx_clientstores kx_jose fmt::fmt
  PRIVATE_DEPS PkgConfig::UTF8PROC OpenSSL::Crypto)

kx_test(kx_sshutils_test
  SOURCES
    sshutils/match/match_test.cc
    sshutils/conf/types_test.cc
    sshutils/conf/parser_test.cc
    sshutils/conf/writer_test.cc
    sshutils/conf/resolve_test.cc
    sshutils/conf/openssh_test.cc
    sshutils/hostkeys_test.cc
    sshutils/keys_test.cc
    sshutils/keys_openssh_test.cc
    terminal/prompter_test.cc
  DEPS kx_sshutils OpenSSL::Crypto)
add_dependencies(kx_sshutils_test kxt-hostkeydriver)
target_compile_definitions(kx_sshutils_test PRIVATE KX_HOSTKEYDRIVER="$<TARGET_FILE:kxt-hostkeydriver>")

# Runs known_hosts operations in processes of their own for the race tests.
add_executable(kxt-hostkeydriver ${PROJECT_SOURCE_DIR}/tests/sshutils/hostkeydriver.cc)
target_link_libraries(kxt-hostkeydriver PRIVATE kx_sshutils)

# Replays the saved corpus in CI. To fuzz: clang-14 lacks std::expected, so use
# clang-16 (apt-get install clang-16 libclang-rt-16-dev), whose <expected> from
# libstdc++ 12 works once __cpp_concepts reads C++20's value:
#   cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
#     -DKX_FUZZ=ON -DKX_SANITIZE=address \
#     "-DCMAKE_CXX_FLAGS=-D__cpp_concepts=202002L -Wno-macro-redefined -fsanitize=fuzzer-no-link"
#   cmake --build build-fuzz --target sshconfig_fuzz
#   mkdir -p /tmp/corpus && build-fuzz/src/sshconfig_fuzz -max_total_time=300 -timeout=10 \
#     /tmp/corpus src/sshutils/conf/fuzz_corpus
kx_fuzzer(sshconfig_fuzz SOURCES sshutils/conf/parser_fuzz.cc DEPS kx_sshconf
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/sshutils/conf/fuzz_corpus)

# known_hosts loading, checking and rewriting; the saved corpus replays in CI.
kx_fuzzer(knownhosts_fuzz SOURCES sshutils/knownhosts_fuzz.cc DEPS kx_sshutils
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/sshutils/knownhosts_corpus)
kx_fuzzer(prompter_fuzz SOURCES terminal/prompter_fuzz.cc DEPS kx_sshutils
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/terminal/fuzz_corpus)

# A secret typed in a tmux pane (echo, editing, Ctrl-C, SIGTERM).
add_executable(kxt-readsecret ${PROJECT_SOURCE_DIR}/tests/terminal/readsecret.cc)
target_link_libraries(kxt-readsecret PRIVATE kx_sshutils)
add_test(NAME terminal_tmux_prompt
         COMMAND ${PROJECT_SOURCE_DIR}/tests/terminal/tmux_prompt.sh $<TARGET_FILE:kxt-readsecret>)
set_tests_properties(terminal_tmux_prompt PROPERTIES TIMEOUT 60)
