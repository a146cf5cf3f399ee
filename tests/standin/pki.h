// A test certificate authority and a loopback server certificate.
#pragma once

#include <string>

#include "base/error.h"

namespace kx::standin {

struct TestPKI {
  std::string ca_cert;      // PEM
  std::string ca_key;       // PEM
  std::string server_cert;  // PEM, for 127.0.0.1, ::1 and localhost
  std::string server_key;   // PEM
};

// A new CA (named `ca_name`) and a server certificate it signed.
Result<TestPKI> MakeTestPKI(const std::string& ca_name = "Kestrix stand-in test CA");

// Writes ca.pem, ca.key, server.pem and server.key into `dir` (made when
// missing), or loads them when ca.pem already exists there.
Result<TestPKI> EnsureTestPKI(const std::string& dir);

}  // namespace kx::standin
