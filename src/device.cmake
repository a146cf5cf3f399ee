find_package(EXPAT REQUIRED)  # the Azure wire server speaks XML

kx_library(kx_device
  SOURCES
    certcodec/certcodec.cc
    crypto/crypto.cc
    utils/metadata/metaclient.cc
    gce/metadata/metadata.cc
    aws/metadata/metadata.cc
    localkx/pki/pki.cc
    azure/metadata/metadata.cc
    azure/metadata/fabric/fabric.cc
    azure/metadata/fabric/xml.cc
    azure/metadata/retry/retry.cc
    localkx/device/device.cc
    localkx/device/cloud.cc
    localkx/device/platform.cc
  DEPS kx_base kx_ossl kx_log kx_agentcore kx_ssh kx_winsim kx_winlayer kx_kxtshared kx_cachedhttp nlohmann_json::nlohmann_json
  PRIVATE_DEPS OpenSSL::Crypto kx_lazycurl EXPAT::EXPAT)

kx_test(device_test
  SOURCES
    certcodec/certcodec_test.cc
    crypto/crypto_test.cc
    utils/metadata/metadata_test.cc
    localkx/pki/pki_test.cc
    azure/metadata/metadata_test.cc
    localkx/device/device_test.cc
  DEPS kx_device kx_testsupport OpenSSL::Crypto PkgConfig::HTTPLIB)
target_compile_definitions(device_test PRIVATE KX_CRYPTO_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/crypto/testdata")

# Support bundles (localkx/diag) and the gateway daemon's configuration they
# read (gateway/gwd/config, gateway/util).
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)

kx_library(kx_gwconfig
  SOURCES
    gateway/gwd/config/config.cc
    gateway/util/errors.cc
  DEPS kx_base kx_configreader kx_agentcore kx_log
  PRIVATE_DEPS nlohmann_json::nlohmann_json fmt::fmt)

kx_library(kx_diag
  SOURCES
    localkx/diag/providers.cc
    localkx/diag/gather.cc
    localkx/diag/run.cc
  DEPS kx_base kx_device kx_gwconfig kx_clientstores kx_apiclient kx_winlayer
  PRIVATE_DEPS PkgConfig::LIBZIP nlohmann_json::nlohmann_json fmt::fmt)

kx_test(diag_test
  SOURCES
    gateway/gwd/config/config_test.cc
    localkx/diag/diag_test.cc
  DEPS kx_diag kx_gwconfig kx_standin kx_testsupport PkgConfig::LIBZIP)
target_compile_definitions(diag_test PRIVATE KX_STATE_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/localkx/state/testdata")
