#include "localkx/peersvc/recover.h"

#include <execinfo.h>

#include <cstdlib>
#include <string>

#include "lib/log/typed.h"

namespace kx::localkx::peersvc {
namespace {

std::string StackText() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n && names; ++i) out += std::string(names[i]) + "\n";
  free(names);  // NOLINT: allocated by backtrace_symbols
  return out;
}

}  // namespace

grpc::Status grpcException(std::string_view what) {
  namespace typed = log::typed;
  typed::L().Error("Panic in gRPC Method", {typed::String("panic", what), typed::String("stack", StackText())});
  return grpc::Status(grpc::StatusCode::INTERNAL, "Internal Error");
}

}  // namespace kx::localkx::peersvc
