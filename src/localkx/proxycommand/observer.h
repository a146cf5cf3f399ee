// The traffic observer: every channel open, request, reply and data chunk the
// bridge passes is reported here before it is acted on. The logging observer
// hands each record to one consumer task through a hand-over queue without
// slots, so a report returns only once the consumer has taken its record.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/stream.h"

namespace connection_log {
class LogRequest;
}
namespace kx::ssh {
class Request;
class NewChannel;
}  // namespace kx::ssh

namespace kx::localkx::proxycommand {

// "RequestObserver: attempted to observe with closed RequestObserver".
extern const Error ErrClosedObserver;
// Version byte of the traffic log, after the "GatewayLog" marker.
inline constexpr uint8_t GatewayLogVersion = 2;

// Seen from the peer that opened the channel (the connection-log enumeration).
enum Direction : int { INCOMING = 0, OUTGOING = 1 };

// A request as reported: type, reply flag, payload.
struct RequestInfo {
  std::string_view type;
  bool want_reply = false;
  std::string_view payload;
  RequestInfo() = default;
  RequestInfo(std::string_view t, bool w, std::string_view p) : type(t), want_reply(w), payload(p) {}
  RequestInfo(const ssh::Request& r);  // NOLINT: a received request reports as itself
};

// A channel open as reported: channel type and extra data.
struct ChannelOpenInfo {
  std::string_view type;
  std::string_view extra;
  ChannelOpenInfo(std::string_view t, std::string_view e) : type(t), extra(e) {}
  ChannelOpenInfo(const ssh::NewChannel& c);  // NOLINT
};

// Called once with a request's outcome.
using ReplyObserver = std::function<Result<void>(bool status, std::string_view reply)>;

class NewChannelReplyObserver {
 public:
  virtual ~NewChannelReplyObserver() = default;
  virtual Result<void> Accept(int64_t chanId) = 0;
  virtual Result<void> Reject(uint32_t reason, std::string_view message) = 0;
};

// Safe for concurrent use. Reports copy what they are given: callers may
// reuse their buffers as soon as a report returns.
class RequestObserver {
 public:
  virtual ~RequestObserver() = default;
  virtual Result<ReplyObserver> ChannelRequest(int64_t chanId, const RequestInfo& req) = 0;
  // Ends the observer; later calls do nothing more.
  virtual void Close() = 0;
  // Close, then wait until the consumer has written every record it took and
  // closed its output (unless a write failed): the log is whole once this returns.
  virtual void CloseAndWait() = 0;
  // Ends when the observer has ended.
  virtual Context Done() = 0;
  // Why it ended, when its consumer failed.
  virtual std::optional<Error> Err() = 0;
  virtual Result<ReplyObserver> GlobalRequest(const RequestInfo& req) = 0;
  virtual Result<void> Io(Direction direction, int64_t channelId, std::span<const uint8_t> data) = 0;
  virtual Result<std::shared_ptr<NewChannelReplyObserver>> NewChannel(const ChannelOpenInfo& open) = 0;
};
using RequestObserverPtr = std::shared_ptr<RequestObserver>;

// The process-wide observer that records and refuses nothing and never ends.
RequestObserverPtr NullRequestObserver();

using LogRecord = std::shared_ptr<const connection_log::LogRequest>;

// A hand-over queue without slots: Send waits until Receive takes the record.
class RecordQueue {
 public:
  // False when `ctx` ended before a receiver took the record.
  bool Send(const Context& ctx, LogRecord r);
  // The next record; none once `ctx` has ended.
  std::optional<LogRecord> Receive(const Context& ctx);

 private:
  struct Offer {
    LogRecord r;
    bool taken = false;
  };
  Mutex mu_;
  CondVar cv_;
  std::deque<Offer*> offers_ KX_GUARDED_BY(mu_);  // senders waiting, oldest first
};

class RequestConsumer {
 public:
  virtual ~RequestConsumer() = default;
  // Writes whatever precedes the records.
  virtual Result<void> WriteHeader() = 0;
  // Writes records until `ctx` ends (then closes the output) or a write fails
  // (the output is left open).
  virtual Result<void> Consume(const Context& ctx, RecordQueue& logs) = 0;
};

// Writes the traffic log: "GatewayLog", the version byte, then each record as
// a varint length and the encoded message. Owns `out`.
std::shared_ptr<RequestConsumer> NewSerializingRequestConsumer(std::shared_ptr<Stream> out);
// Writes one text block per record. Owns `out`.
std::shared_ptr<RequestConsumer> NewPrintingRequestConsumer(std::shared_ptr<Stream> out);

// The logging observer; its consumer task starts at once and ends with the
// observer (Close, a consumer failure, or the end of `ctx`). Destroying the
// last reference ends it and waits for the consumer task.
RequestObserverPtr NewRequestObserver(const Context& ctx, std::shared_ptr<RequestConsumer> consumer);

// Streams that report traffic. A writer reports each chunk before writing it
// (a refused report writes nothing); a reader reports exactly the bytes read
// (a refused report drops them). End of stream and errors are not reported.
class channelReadWriter final : public Stream {
 public:
  channelReadWriter(RequestObserverPtr ro, Direction readDirection, Direction writeDirection, Stream& c,
                    int64_t chanId)
      : ro_(std::move(ro)), readDirection_(readDirection), writeDirection_(writeDirection), c_(c), chanId_(chanId) {}
  using Stream::Write;
  Result<size_t> Read(std::span<uint8_t> out) override;
  Result<void> Write(std::span<const uint8_t> data) override;
  Result<void> CloseWrite() override { return c_.CloseWrite(); }
  Result<void> Close() override { return c_.Close(); }

 private:
  RequestObserverPtr ro_;
  Direction readDirection_, writeDirection_;
  Stream& c_;
  int64_t chanId_;
};

// A reporting writer alone (reads pass through unreported).
class channelWriter final : public Stream {
 public:
  channelWriter(RequestObserverPtr ro, Direction writeDirection, Stream& c, int64_t chanId)
      : ro_(std::move(ro)), writeDirection_(writeDirection), c_(c), chanId_(chanId) {}
  using Stream::Write;
  Result<size_t> Read(std::span<uint8_t> out) override { return c_.Read(out); }
  Result<void> Write(std::span<const uint8_t> data) override;
  Result<void> CloseWrite() override { return c_.CloseWrite(); }
  Result<void> Close() override { return c_.Close(); }

 private:
  RequestObserverPtr ro_;
  Direction writeDirection_;
  Stream& c_;
  int64_t chanId_;
};

// A reporting reader alone (writes pass through unreported).
class channelReader final : public Stream {
 public:
  channelReader(RequestObserverPtr ro, Direction readDirection, Stream& c, int64_t chanId)
      : ro_(std::move(ro)), readDirection_(readDirection), c_(c), chanId_(chanId) {}
  using Stream::Write;
  Result<size_t> Read(std::span<uint8_t> out) override;
  Result<void> Write(std::span<const uint8_t> data) override { return c_.Write(data); }
  Result<void> CloseWrite() override { return c_.CloseWrite(); }
  Result<void> Close() override { return c_.Close(); }

 private:
  RequestObserverPtr ro_;
  Direction readDirection_;
  Stream& c_;
  int64_t chanId_;
};

}  // namespace kx::localkx::proxycommand
