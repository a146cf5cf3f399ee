// The one shape of every REST operation, for the code generated from
// operations.def: path, headers and query from the builder, the call, and the
// 403 case.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "client/lmx/client.h"

namespace kx::client::lmx::op {

// One row of operations.def.
struct Spec {
  std::string_view service;  // "Secrets"
  std::string_view name;     // "CreateSecret"
  std::string_view trace_key;
  std::string_view method;
  std::string_view path;       // template with {placeholders}
  std::string_view body_name;  // builder field of the body; empty when none
  bool body_required = false;
  std::string_view result;  // result model; empty when none
  bool accept_json = false;
  bool access_methods_403 = false;
};

// Every operation, in the order of operations.def.
std::span<const Spec> Operations();

using PathArgs = std::initializer_list<std::pair<std::string_view, std::string_view>>;

struct Outcome {
  ApiResponse call;
  bool keep_result = false;  // the pipeline's decoded result stands
};

// The steps shared by every operation. `body` is the encoded body or none.
Outcome Run(APIClient* client, const Context& ctx, const Spec& spec, PathArgs path, QueryParams query,
            std::optional<Result<std::string>> body, std::function<Result<void>(std::string_view)> decode);

template <typename M>
std::optional<Result<std::string>> EncodeBody(const std::shared_ptr<const M>& body) {
  if (!body) return std::nullopt;
  return body->MarshalJSON();
}

template <typename T, typename M>
ApiResult<T> WithResult(APIClient* client, const Context& ctx, const Spec& spec, PathArgs path, QueryParams query,
                        const std::shared_ptr<const M>& body) {
  std::optional<T> holder;
  auto decode = [&holder](std::string_view b) -> Result<void> {
    T t;
    KX_TRY(t.UnmarshalJSON(b));
    holder = std::move(t);
    return Ok();
  };
  Outcome o = Run(client, ctx, spec, path, std::move(query), EncodeBody(body), decode);
  if (!o.keep_result) holder.reset();
  return ApiResult<T>{std::move(holder), std::move(o.call.response), std::move(o.call.error)};
}

template <typename M>
ApiResponse WithoutResult(APIClient* client, const Context& ctx, const Spec& spec, PathArgs path, QueryParams query,
                          const std::shared_ptr<const M>& body) {
  return Run(client, ctx, spec, path, std::move(query), EncodeBody(body), nullptr).call;
}

// Stands in for the body model of operations without one.
struct NoBody {
  Result<std::string> MarshalJSON() const { return std::string(); }
};

}  // namespace kx::client::lmx::op
