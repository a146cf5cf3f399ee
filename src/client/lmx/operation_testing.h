// Operations called by name with their arguments as text, so that one table
// of cases can drive every operation. For tests only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "client/lmx/response.h"

namespace kx::client::lmx {
class APIClient;
}

namespace kx::client::lmx::testing {

struct Invocation {
  std::vector<std::string> args;  // path arguments in the method's order
  // Setter name and value as text ("Count", "0"; "Descending", "false"),
  // applied in this order.
  std::vector<std::pair<std::string, std::string>> setters;
  std::optional<std::string> body;  // JSON of the body model; none: not set
};

struct Invoked {
  std::optional<HTTPResponse> response;
  std::optional<Error> error;
  // MarshalJSON of the result, when one came back; an error body decoded
  // into a model may leave it unwritable.
  std::optional<Result<std::string>> result;
};

// An error only when the call can't be made (unknown operation or setter,
// wrong argument count, a value or body that doesn't parse).
Result<Invoked> Invoke(APIClient& c, const Context& ctx, std::string_view name, const Invocation& in);

// Helpers of the generated code.
Result<int32_t> ParseInt32(std::string_view v);
Result<bool> ParseBool(std::string_view v);
Error WrongArgs(std::string_view name, size_t want);
Error UnknownSetter(std::string_view name, std::string_view setter);

template <typename T>
Result<Invoked> Collect(ApiResult<T> r) {
  Invoked out{std::move(r.response), std::move(r.error), std::nullopt};
  if (r.result) out.result = r.result->MarshalJSON();
  return out;
}

inline Result<Invoked> Collect(ApiResponse r) { return Invoked{std::move(r.response), std::move(r.error), std::nullopt}; }

}  // namespace kx::client::lmx::testing
