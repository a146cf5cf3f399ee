/*
 * Runs the steps shared by every generated REST operation. A missing required body, or a body that
 * failed to encode, ends the call before the client is reached. Otherwise the path template is
 * filled with escaped arguments, and the Spec's headers, the query and the body go into an
 * ApiCall, which the client runs with the caller's decode callback. After the call, a 403 on
 * operations flagged for access methods becomes an error carrying the decoded body, and
 * keep_result tells the caller whether a decoded result stands.
 */
#include "client/lmx/operation.h"

#include <fmt/format.h>

#include "client/lmx/secrets.h"

namespace kx::client::lmx::op {

Outcome Run(APIClient* client, const Context& ctx, const Spec& spec, PathArgs path, QueryParams query,
            std::optional<Result<std::string>> body, std::function<Result<void>(std::string_view)> decode) {
  // A required body that was never given ends the call here with no response, under the message
  // "<body_name> is required and must be specified".
  if (spec.body_required && !body) {
    return {ApiResponse{std::nullopt, Error(std::string(spec.body_name) + " is required and must be specified")}};
  }
  // A body that was given but failed to encode is refused the same way: its error is embedded
  // under a new message and nothing is sent.
  if (body && !*body) {
    const Error& cause = body->error();
    return {ApiResponse{std::nullopt, cause.Embed("error executing the API request: " + cause.Message())}};
  }
  // Escaped values hold no braces, so the order of replacement can't matter.
  std::string p(spec.path);
  // Each placeholder is replaced wherever it occurs, and the search resumes after the inserted
  // text. For example, "/v1/teams/{team}/users/{user}" with team "team1" becomes
  // "/v1/teams/team1/users/{user}" before {user} is handled.
  for (const auto& [placeholder, value] : path) {
    const std::string escaped = PathSegment(value);
    for (size_t at = p.find(placeholder); at != std::string::npos; at = p.find(placeholder, at + escaped.size())) {
      p.replace(at, placeholder.size(), escaped);
    }
  }
  ApiCall call;
  call.ctx = ctx;
  call.trace_key = spec.trace_key;
  call.path = std::move(p);
  call.method = spec.method;
  // Content-Type depends only on whether the operation has a body field, not on whether this call
  // carries a body.
  if (!spec.body_name.empty()) call.headers["Content-Type"] = selectHeaderContentType({"application/json"});
  if (spec.accept_json) call.headers["Accept"] = selectHeaderAccept({"application/json"});
  call.query = std::move(query);
  // The check above makes any body present here a success, so dereferencing it is sound.
  if (body) call.body_json = std::move(**body);
  call.decode = std::move(decode);

  Outcome out;
  out.call = client->callAPI(std::move(call));
  // Without a response, keep_result stays false, so the caller drops whatever was decoded.
  if (!out.call.response) return out;
  HTTPResponse& resp = *out.call.response;
  // For flagged operations, a 403 body is decoded into the access-methods model and attached as
  // the error's payload, replacing the client's error. If that body doesn't decode, the decode
  // error becomes the error instead. keep_result stays false either way.
  if (spec.access_methods_403 && resp.StatusCode == 403) {
    ListTopLevelSecretFoldersForProject403Response methods;
    if (auto st = methods.UnmarshalJSON(resp.Body); !st) {
      out.call.error = st.error();
      return out;
    }
    std::string text = fmt::format("got http status code {}, providing non-default result", resp.StatusCode);
    out.call.error = Error(text).WithPayload(ErrNonDefaultResponse{resp.StatusCode, std::move(methods)});
    return out;
  }
  // Only 204 drops the decoded result; every other status keeps it, error statuses included.
  out.keep_result = resp.StatusCode != 204;
  return out;
}

}  // namespace kx::client::lmx::op
