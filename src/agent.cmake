# The agent program: options (kxtd/config), the
# debug server (debug), the agent object with its restart loop and enrollment
# (kxtd). The command line and its run modes live in the program (cmd/kxtd).

# The layered configuration reader and its file formats, shared with the
# gateway configuration of the support bundle (below the agent).
kx_library(kx_configreader
  SOURCES
    kxtd/config/reader.cc
    kxtd/config/formats.cc
  DEPS kx_base nlohmann_json::nlohmann_json fmt::fmt
  PRIVATE_DEPS tomlplusplus::tomlplusplus yaml-cpp)

kx_library(kx_agent
  SOURCES
    kxtd/config/config.cc
    debug/server.cc
    kxtd/kxtd.cc
    kxtd/enroll.cc
    kxtd/wiring.cc
  DEPS kx_base kx_configreader kx_diag kx_log kx_agentcore kx_agentsync kx_accounts kx_apiclient kx_device kx_devtasks kx_tasks kx_winlayer kx_svc kx_broker
       nlohmann_json::nlohmann_json fmt::fmt
  PRIVATE_DEPS gRPC::grpc++ tomlplusplus::tomlplusplus yaml-cpp PkgConfig::HTTPLIB)

kx_test(agent_test
  SOURCES
    kxtd/config/config_test.cc
    debug/server_test.cc
  DEPS kx_agent PkgConfig::HTTPLIB gRPC::grpc++)

kx_fuzzer(kxtd_config_fuzz SOURCES kxtd/config/formats_fuzz.cc DEPS kx_agent
          CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/kxtd/config/fuzz_corpus)
