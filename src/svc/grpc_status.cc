/*
 * Converts errors to gRPC statuses by casting our Code straight to grpc::StatusCode, so both enums
 * must share their numbering; a failure whose code is OK is sent as UNKNOWN.
 */
#include "svc/grpc_status.h"

#include "svc/status.h"

namespace kx::svc {

grpc::Status ToGrpcStatus(const Error& err) {
  auto code = static_cast<grpc::StatusCode>(CodeOf(err));
  if (code == grpc::StatusCode::OK) code = grpc::StatusCode::UNKNOWN;  // a failure is never OK
  return grpc::Status(code, err.Message());
}

grpc::Status ToGrpcStatus(const Result<void>& st) {
  return st ? grpc::Status::OK : ToGrpcStatus(st.error());
}

Error FromGrpcStatus(const grpc::Status& st) {
  return StatusError(static_cast<Code>(st.error_code()), st.error_message());
}

}  // namespace kx::svc
