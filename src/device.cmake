kx_library(kx_device
  SOURCES
    certcodec/certcodec.cc
    crypto/crypto.cc
  DEPS kx_base kx_ossl kx_log
  PRIVATE_DEPS OpenSSL::Crypto)

kx_test(device_test
  SOURCES
    certcodec/certcodec_test.cc
    crypto/crypto_test.cc
  DEPS kx_device OpenSSL::Crypto)
target_compile_definitions(device_test PRIVATE KX_CRYPTO_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/crypto/testdata")
