// Call status of the remote-access services, without any gRPC header: an
// error that carries a status code keeps it across a relay; any other failure
// reaches the caller as code 2 (Unknown) with the error's text.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kx::svc {

// The canonical gRPC codes.
enum class Code : int {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// The payload that marks an error as a call status.
struct StatusCode {
  Code code;
};

// An error whose text is `message` and that travels with `code`.
Error StatusError(Code code, std::string message);

// The code found along the error's chain; kUnknown when it carries none.
Code CodeOf(const Error& err);

// "Unknown", "Internal", ...; the decimal number for a code without a name.
std::string CodeName(Code code);

}  // namespace kx::svc
