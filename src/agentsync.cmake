# Task interface, object sync, the event buffer and its upload task.
kx_library(kx_agentsync
  SOURCES
    tasks/objsync/objsync.cc
    tasks/objsync/patch.cc
    shconn/shconn.cc
    lbuf/lbuf.cc
    tasks/buffersync/buffersync.cc
  DEPS kx_base kx_log kx_snappyframe kx_apiclient kx_agentcore kx_tasks
  PRIVATE_DEPS OpenSSL::Crypto)

# Helpers for tests that need a filled event buffer.
kx_library(kx_agentsync_testing SOURCES lbuf/lbuf_testing.cc DEPS kx_agentsync)

kx_test(agentsync_test
  SOURCES
    tasks/objsync/objsync_test.cc
    tasks/objsync/patch_test.cc
    shconn/shconn_test.cc
    lbuf/lbuf_test.cc
    tasks/buffersync/buffersync_test.cc
  DEPS kx_agentsync kx_agentsync_testing)
target_compile_definitions(agentsync_test PRIVATE
  KX_OBJSYNC_TESTDATA="${CMAKE_CURRENT_LIST_DIR}/tasks/objsync/testdata")

kx_fuzzer(objsync_patch_fuzz SOURCES tasks/objsync/patch_fuzz.cc DEPS kx_agentsync
          CORPUS ${CMAKE_CURRENT_LIST_DIR}/tasks/objsync/testdata/fuzz)

kx_fuzzer(shconn_fuzz SOURCES shconn/shconn_fuzz.cc DEPS kx_agentsync
          CORPUS ${CMAKE_CURRENT_LIST_DIR}/shconn/testdata/fuzz)
