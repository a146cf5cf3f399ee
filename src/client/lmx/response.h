// What REST operations hand back: the HTTP answer held whole, and the two
// error payloads every caller may test for.
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "cachedhttp/http.h"

namespace kx::client::lmx {

// Payload of the error of an answer with status 400 or more; its text is
// Message, the status line ("404 Not Found").
struct APIError {
  std::string Message;
};

// Payload of the error of a documented non-success answer (403 with the
// user's access methods); Result holds the decoded body by value.
struct ErrNonDefaultResponse {
  int64_t StatusCode = 0;
  std::any Result;
};

// An HTTP answer held whole; Body can be read any number of times.
struct HTTPResponse {
  int StatusCode = 0;
  std::string Status;      // "404 Not Found"; empty in the reduced record of an error status
  std::string RequestURL;  // empty in the reduced record
  cachedhttp::Header Header;
  std::string Body;
};

// What an operation without a result model returns.
struct ApiResponse {
  std::optional<HTTPResponse> response;
  std::optional<Error> error;
};

// What an operation with a result model returns.
template <typename T>
struct ApiResult {
  std::optional<T> result;
  std::optional<HTTPResponse> response;
  std::optional<Error> error;
};

}  // namespace kx::client::lmx
