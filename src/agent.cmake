# The agent program: options (kxtd/config), the task manager (tasks), the
# debug server (debug), the agent object with its restart loop and enrollment
# (kxtd), and the command line with its run modes (cmd/kxtd).
kx_library(kx_agent
  SOURCES
    kxtd/config/reader.cc
    kxtd/config/formats.cc
    kxtd/config/config.cc
    tasks/manager.cc
    tasks/grpctask.cc
    debug/server.cc
    kxtd/kxtd.cc
    kxtd/enroll.cc
    kxtd/wiring.cc
    cmd/kxtd/app.cc
    cmd/kxtd/service.cc
  DEPS kx_base kx_log kx_agentcore kx_agentsync kx_apiclient kx_device kx_devtasks kx_winlayer kx_winsim kx_svc
       nlohmann_json::nlohmann_json fmt::fmt
  PRIVATE_DEPS gRPC::grpc++ tomlplusplus::tomlplusplus yaml-cpp CLI11::CLI11 PkgConfig::HTTPLIB)

kx_test(agent_test
  SOURCES
    kxtd/config/config_test.cc
    tasks/manager_test.cc
    tasks/grpctask_test.cc
    debug/server_test.cc
    cmd/kxtd/service_test.cc
  DEPS kx_agent PkgConfig::HTTPLIB gRPC::grpc++)

kx_fuzzer(kxtd_config_fuzz SOURCES kxtd/config/formats_fuzz.cc DEPS kx_agent
          CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/kxtd/config/fuzz_corpus)
