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
  DEPS kx_base kx_ossl kx_log kx_agentcore kx_ssh kx_winsim kx_winlayer kx_kxtshared nlohmann_json::nlohmann_json
  PRIVATE_DEPS OpenSSL::Crypto CURL::libcurl EXPAT::EXPAT)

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
