#include "svc/guard.h"

#include <string>

#include "lib/log/logger.h"

namespace kx::svc {

grpc::Status HandlerFailed(std::string_view method, std::string_view what) noexcept {
  try {
    log::WithFields({{"method", method}, {"error", what}}).Error("gRPC handler failed with an exception");
  } catch (...) {
    // A failing log sink must not take the server down with it.
  }
  return grpc::Status(grpc::StatusCode::INTERNAL, std::string(kInternalErrorMessage));
}

}  // namespace kx::svc
