# Local account management (osedit and its packages): the OS model, the
# decision matrices, the password generator and the on-demand expiry manager.
# The scanner, executors, hooks, goal collectors, editor and the OS sync task
# (and later the account tasks) join this library and its one test binary.
kx_library(kx_accounts
  SOURCES
    osedit/convert.cc
    osedit/goals/matrices.cc
    osedit/models/models.cc
    osedit/nstate/nstate.cc
    osedit/ondemand/ondemand.cc
    osedit/ospass/ospass.cc
    osedit/scan/scan.cc
    osedit/actions/actions.cc
    osedit/hooks/hooks.cc
    osedit/goals/goals.cc
    osedit/editor/editor.cc
    tasks/ossync/ossync.cc
    utils/tickets/tickets.cc
    utils/ticker/ticker.cc
    osedit/account_state_manager/account_state.cc
    osedit/account_state_manager/integrate.cc
    osedit/account_state_manager/account_state_manager.cc
    tasks/account_state_sync/account_state_sync.cc
    osedit/sas/sas.cc
    tasks/account_event_loop/account_event_loop.cc
    tasks/account_event_loop/state.cc
  DEPS kx_base kx_apiclient kx_agentcore kx_svc kx_winlayer kx_log kx_tasks kx_agentsync kx_device
  PRIVATE_DEPS fmt::fmt nlohmann_json::nlohmann_json PkgConfig::RE2)

kx_test(accounts_test
  SOURCES
    osedit/convert_test.cc
    osedit/goals/matrices_test.cc
    osedit/models/models_test.cc
    osedit/nstate/nstate_test.cc
    osedit/ondemand/ondemand_test.cc
    osedit/ospass/ospass_test.cc
    osedit/scan/scan_test.cc
    osedit/actions/actions_test.cc
    osedit/hooks/hooks_test.cc
    osedit/goals/goals_test.cc
    osedit/editor/editor_test.cc
    tasks/ossync/ossync_test.cc
    utils/tickets/tickets_test.cc
    utils/ticker/ticker_test.cc
    osedit/account_state_manager/account_state_test.cc
    tasks/account_state_sync/account_state_sync_test.cc
    tasks/ossync/ossync_accounts_test.cc
    osedit/sas/sas_test.cc
    tasks/account_event_loop/account_event_loop_test.cc
  DEPS kx_accounts kx_winsim nlohmann_json::nlohmann_json fmt::fmt)
target_compile_definitions(accounts_test PRIVATE
  KX_ODSTORE_PROTO_DIR="${CMAKE_CURRENT_SOURCE_DIR}/svc/odstore"
  KX_SYSTEM_PYTHON="/usr/bin/python3"
  KX_SEAL_PASSWORD="${CMAKE_SOURCE_DIR}/tests/accounts/seal_password.py")

# Model building against the bare store reads, and one matrix decision:
# build/src/accounts_bench
add_executable(accounts_bench osedit/accounts_bench.cc)
target_link_libraries(accounts_bench PRIVATE kx_accounts benchmark::benchmark)

kx_fuzzer(accounts_attributes_fuzz SOURCES osedit/fuzz/attributes_fuzz.cc
  DEPS kx_accounts nlohmann_json::nlohmann_json
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/osedit/fuzz/corpus/attributes)

kx_fuzzer(hooks_order_fuzz SOURCES osedit/hooks/fuzz/order_fuzz.cc DEPS kx_accounts
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/osedit/hooks/fuzz/corpus)

# One server sync through the account state manager beside a bare copy and one
# store write: build/src/account_state_bench
add_executable(account_state_bench osedit/account_state_manager/account_state_bench.cc)
target_link_libraries(account_state_bench PRIVATE kx_accounts benchmark::benchmark nlohmann_json::nlohmann_json)

kx_fuzzer(account_event_loop_state_fuzz SOURCES tasks/account_event_loop/fuzz/state_fuzz.cc DEPS kx_accounts
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/tasks/account_event_loop/fuzz/corpus)

kx_fuzzer(sas_envelope_fuzz SOURCES osedit/sas/envelope_fuzz.cc DEPS kx_accounts nlohmann_json::nlohmann_json
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/osedit/sas/testdata/fuzz)

kx_fuzzer(account_state_fuzz SOURCES osedit/account_state_manager/account_state_fuzz.cc DEPS kx_accounts
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/osedit/account_state_manager/testdata/fuzz)
