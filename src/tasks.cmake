# The task interface every agent task implements, its embedded status record,
# the task manager and the gRPC-server task.
kx_library(kx_tasks
  SOURCES
    status/status.cc
    tasks/manager.cc
    tasks/grpctask.cc
  DEPS kx_base kx_log kx_agentcore
  PRIVATE_DEPS gRPC::grpc++)

kx_test(tasks_test
  SOURCES
    tasks/manager_test.cc
    tasks/grpctask_test.cc
  DEPS kx_tasks gRPC::grpc++)
