// The recovery both broker processes put around their gRPC handlers: an
// exception that escapes a handler fails that call alone with 13 "Internal
// Error" and is logged with the stack.
#pragma once

#include <exception>
#include <string_view>

#include <grpcpp/support/status.h>

namespace kx::localkx::peersvc {

// Logs "Panic in gRPC Method" {panic, stack}; the caller's status.
grpc::Status grpcException(std::string_view what);

template <typename F>
grpc::Status Recover(F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    return grpcException(e.what());
  } catch (...) {
    return grpcException("unknown exception");
  }
}

}  // namespace kx::localkx::peersvc
