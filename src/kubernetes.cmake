# Kubernetes: the kubeconfig updater (kubernetes, text edits located with
# libyaml so untouched bytes stay as they were) and the kubeconfig file and
# credential-plugin helpers of the kubernetes commands (kxt/kubeconfig).
find_package(PkgConfig REQUIRED)
pkg_check_modules(YAML0 REQUIRED IMPORTED_TARGET yaml-0.1)

kx_library(kx_kubernetes
  SOURCES
    kubernetes/kubernetes.cc
    kxt/kubeconfig.cc
  DEPS kx_base kx_clientstores kx_apiclient
  PRIVATE_DEPS PkgConfig::YAML0 PkgConfig::UTF8PROC kx_log kx_agentcore kx_cachedhttp nlohmann_json::nlohmann_json fmt::fmt)

kx_test(kubernetes_test
  SOURCES
    kubernetes/kubernetes_test.cc
    kxt/kubeconfig_test.cc
  DEPS kx_kubernetes kx_agentcore nlohmann_json::nlohmann_json)

kx_fuzzer(kubeconfig_fuzz SOURCES kubernetes/kubeconfig_fuzz.cc DEPS kx_kubernetes
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/kubernetes/testdata/fuzz)
