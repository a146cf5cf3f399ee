// A small HTTP/1.1 client model: requests and bounded answers held in memory
// (or an answer streamed to a sink), transports as layers, and a client with
// a time-out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kx::cachedhttp {

// Header fields in arrival order; names compare without regard to case.
class Header {
 public:
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  // The first value, or empty.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Per-phase times of one exchange (the request-timing tracer's record).
struct Timing {
  Duration DNSLookup{0};
  Duration TCPConnection{0};
  Duration TLSHandshake{0};
  Duration ServerProcessing{0};
  Duration ContentTransfer{0};
  Duration NameLookup{0};
  Duration Connect{0};
  Duration Pretransfer{0};
  Duration StartTransfer{0};
  Duration Total{0};
  // "{DNSLookup:1ms TCPConnection:...}"
  std::string String() const;
};

// Bounds on answer bodies: a success body held in memory, and the part of an
// error body kept at all (the rest of an error answer is never read).
inline constexpr size_t kMaxBody = size_t(4) << 20;
inline constexpr size_t kMaxErrorBody = size_t(64) << 10;

// "answer body too large": a success body passed Request::max_body.
extern const Error kErrBodyTooLarge;

struct Response;

// Receives a success answer's body in pieces as it arrives; `head` holds the
// status and header fields. An error ends the transfer.
using BodySink = std::function<Result<void>(const Response& head, std::string_view chunk)>;

// A request body streamed from an open file: `size` bytes from its start.
// The descriptor stays the caller's.
struct FileBody {
  int fd = -1;
  uint64_t size = 0;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Header header;
  std::optional<std::string> body;
  // Instead of `body`, for bodies too large to hold in memory.
  std::optional<FileBody> body_file;
  // The context the exchange runs under; background when never attached.
  Context ctx = Context::Background();
  // When set, the transport fills it in.
  std::shared_ptr<Timing> timing;
  // Larger success bodies fail the request with kErrBodyTooLarge.
  size_t max_body = kMaxBody;
  // When set, a success body goes here instead of into Response::body,
  // unbounded in size and in time while it keeps arriving (Client::Do).
  BodySink body_sink;
};

struct Response {
  int StatusCode = 0;
  Header header;
  std::string body;
  // An error body cut at kMaxErrorBody.
  bool truncated = false;
};

// Refuses header names and values that hold CR, LF or NUL (they would add
// fields or end the header early). The value itself is never in the error.
Result<void> CheckHeader(const Header& header);

// Safe for concurrent use.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual Result<Response> RoundTrip(Request& req) = 0;
};

class Client {
 public:
  Client(std::shared_ptr<RoundTripper> transport, Duration timeout)
      : transport_(std::move(transport)), timeout_(timeout) {}
  // One exchange under req.ctx, bounded by the client's time-out. A streamed
  // answer (body_sink set) may take as long as it keeps arriving: its time-out
  // counts from the start or from the last piece received.
  Result<Response> Do(Request& req) const;
  const std::shared_ptr<RoundTripper>& Transport() const { return transport_; }
  Duration Timeout() const { return timeout_; }

 private:
  Result<Response> doStreamed(Request& req) const;

  std::shared_ptr<RoundTripper> transport_;
  Duration timeout_;
};

using ClientFactory = std::function<std::shared_ptr<const Client>()>;

// "4 MiB", "64 KiB", "100 B".
std::string SizeText(size_t n);

// Duration as the largest units first, fractions trimmed: "2.5s", "1m30s", "150ms".
std::string DurationText(Duration d);

}  // namespace kx::cachedhttp
