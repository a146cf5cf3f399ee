# Agent core: shared helpers (directories, atomic files, back-off, local store,
# helpers, stream copier, logging hooks and suppression).
kx_library(kx_agentcore
  SOURCES
    appdir/appdir.cc
    duration/duration.cc
    loghooks/bridge.cc
    loghooks/eventlog.cc
    loghooks/proxyenv.cc
    loghooks/rotatedfile.cc
    loghooks/setup.cc
    logsupp/logsupp.cc
    localstore/engine.cc
    localstore/localstore.cc
    mkdirperms/mkdirperms.cc
    safefile/safefile.cc
    utils/copier.cc
    utils/signals.cc
    utils/utils.cc
    version/version.cc
    xbackoff/xbackoff.cc
  DEPS kx_base kx_log kx_winlayer fmt::fmt
  PRIVATE_DEPS OpenSSL::Crypto kx_lazysqlite nlohmann_json::nlohmann_json)

kx_test(agentcore_test
  SOURCES
    appdir/appdir_test.cc
    duration/duration_test.cc
    loghooks/bridge_test.cc
    loghooks/hooks_test.cc
    localstore/localstore_test.cc
    logsupp/logsupp_test.cc
    mkdirperms/mkdirperms_test.cc
    safefile/safefile_test.cc
    utils/copier_test.cc
    utils/utils_test.cc
    xbackoff/xbackoff_test.cc
  DEPS kx_agentcore kx_winsim)

kx_fuzzer(devicetoken_fuzz SOURCES utils/fuzz/devicetoken_fuzz.cc DEPS kx_agentcore
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/utils/fuzz/corpus/devicetoken)
