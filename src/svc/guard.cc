#include "svc/guard.h"

#include <atomic>
#include <string>

#include <fmt/format.h>

namespace kx::svc {
namespace {

void LogToStderr(std::string_view method, std::string_view what) {
  fmt::print(stderr, "gRPC handler failed with an exception: method={} error={}\n", method, what);
}

std::atomic<HandlerFailureLog> g_log{&LogToStderr};

}  // namespace

void SetHandlerFailureLog(HandlerFailureLog log) { g_log.store(log ? log : &LogToStderr); }

grpc::Status HandlerFailed(std::string_view method, std::string_view what) noexcept {
  try {
    g_log.load()(method, what);
  } catch (...) {
    // A failing log sink must not take the server down with it.
  }
  return grpc::Status(grpc::StatusCode::INTERNAL, std::string(kInternalErrorMessage));
}

}  // namespace kx::svc
