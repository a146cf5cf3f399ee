/*
 * Attaches a gRPC status code to an error as a StatusCode payload, reads it back with kUnknown as
 * the default, and names codes through a table indexed by the enum's value.
 */
#include "svc/status.h"

#include <array>

namespace kx::svc {

Error StatusError(Code code, std::string message) {
  return Error(std::move(message)).WithPayload(StatusCode{code});
}

Code CodeOf(const Error& err) {
  const StatusCode* c = err.As<StatusCode>();
  return c ? c->code : Code::kUnknown;
}

std::string CodeName(Code code) {
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",       "Canceled",          "Unknown",        "InvalidArgument", "DeadlineExceeded",
      "NotFound", "AlreadyExists",     "PermissionDenied", "ResourceExhausted",
      "FailedPrecondition", "Aborted", "OutOfRange",     "Unimplemented",   "Internal",
      "Unavailable", "DataLoss",       "Unauthenticated"};
  auto i = static_cast<int>(code);
  // Example: code 13 reads kNames[13], "Internal"; a cast value of 17 or -1 falls outside the
  // table and prints as its number.
  if (i < 0 || i >= static_cast<int>(kNames.size())) return std::to_string(i);
  return std::string(kNames[i]);
}

}  // namespace kx::svc
