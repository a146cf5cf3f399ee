// The wrapper every generated *Guard service runs its handlers through: an
// exception that escapes a handler ends that call with 13 "Internal Error" and
// is logged; the server goes on serving. Included by server adapters only.
#pragma once

#include <exception>
#include <string_view>
#include <utility>

#include <grpcpp/support/status.h>

namespace kx::svc {

inline constexpr std::string_view kInternalErrorMessage = "Internal Error";

// Logs the escaped exception of `method` at error level (fields `method` and
// `error`) and gives the caller's status.
grpc::Status HandlerFailed(std::string_view method, std::string_view what) noexcept;

template <typename F>
grpc::Status RunGuarded(std::string_view method, F&& handler) noexcept {
  try {
    return std::forward<F>(handler)();
  } catch (const std::exception& e) {
    return HandlerFailed(method, e.what());
  } catch (...) {
    return HandlerFailed(method, "unknown exception");
  }
}

}  // namespace kx::svc
