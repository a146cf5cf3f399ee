// Conversions between our errors and gRPC statuses, for adapters that serve or
// call the services.
#pragma once

#include <grpcpp/support/status.h>

#include "base/error.h"

namespace kx::svc {

// The status a server answers for `err`: the code it carries (2 when it
// carries none) with the error's whole text.
grpc::Status ToGrpcStatus(const Error& err);
// OK for success, else as above.
grpc::Status ToGrpcStatus(const Result<void>& st);

// The error a caller sees for a failed call: the status message as text,
// carrying the code so that a relay passes both on unchanged.
Error FromGrpcStatus(const grpc::Status& st);

}  // namespace kx::svc
