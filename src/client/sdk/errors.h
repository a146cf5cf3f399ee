// The platform's answers as errors. Both kinds ride as payloads of an Error:
// `err.As<RemoteError>()`, `err.As<MalformedResponseError>()`.
#pragma once

#include <string>

#include "base/error.h"

namespace kx::client::sdk {

// The platform's error body {"type", "code", "message"}. Its error text is
// Message; the pipeline returns it unwrapped.
struct RemoteError {
  std::string Type;
  int64_t Code = 0;
  std::string Message;
  // The request it answered (not part of the JSON form).
  int HTTPStatus = 0;
  std::string Method;
  std::string URL;
  int64_t GetStatusCode() const { return Code; }
};

// An answer the client cannot understand.
struct MalformedResponseError {
  std::string Message;
  int StatusCode = 0;
  std::string Method;
  std::string URL;
  std::string Body;
  int GetStatusCode() const { return StatusCode; }
};

Error MakeRemoteError(RemoteError e);
// The error text masks secret members of a JSON body.
Error MakeMalformedResponseError(MalformedResponseError e);

// A platform error's text alone ("boom") does not say which call failed:
// "POST https://.../v1/x: status 500: boom" when `err` holds a RemoteError,
// else `err` unchanged.
Error WithRequestContext(const Error& err);

// The remote error when `err` is one itself (not wrapped), else null.
const RemoteError* AsUnwrappedRemoteError(const Error& err);

// "your team has exceeded its API rate limit, ..."
extern const Error ErrRateLimitRetriesExceeded;

}  // namespace kx::client::sdk
