# The server-token refresh and device-info sync tasks (tasks/refreshtoken,
# tasks/deviceinfosync, sshutils/keywatch), and the BitLocker status bridge
# (kxtshared), a library of its own so the device record can use it.
kx_library(kx_kxtshared
  SOURCES kxtshared/kxtshared.cc
  DEPS kx_base kx_winlayer)

kx_library(kx_devtasks
  SOURCES
    sshutils/keywatch/keywatch.cc
    tasks/refreshtoken/refreshtoken.cc
    tasks/deviceinfosync/deviceinfosync.cc
  DEPS kx_base kx_log kx_device kx_agentcore kx_apiclient kx_agentsync kx_tasks kx_kxtshared)

kx_test(devtasks_test
  SOURCES
    kxtshared/kxtshared_test.cc
    tasks/refreshtoken/refreshtoken_test.cc
    tasks/deviceinfosync/deviceinfosync_test.cc
    tasks/devtasks_standin_test.cc
  DEPS kx_devtasks kx_agent kx_standin kx_testsupport)
