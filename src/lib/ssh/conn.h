// SSH connection protocol (RFC 4254) in either role: channels of any type with
// their raw extra data, channel and global requests with raw payloads and
// want-reply, flow control, extended data, end-of-file and close in order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"
#include "lib/ssh/queue.h"
#include "lib/ssh/transport.h"

namespace kx::ssh {

class Conn;
class Channel;

// Channel open failure reason codes (RFC 4254 section 5.1).
enum OpenFailure : uint32_t {
  kOpenAdministrativelyProhibited = 1,
  kOpenConnectFailed = 2,
  kOpenUnknownChannelType = 3,
  kOpenResourceShortage = 4,
};

// The peer refused a channel; carried as the error's payload.
struct OpenChannelError {
  uint32_t reason = 0;
  std::string message;
};
extern const Error kErrOpenRefused;  // "ssh: channel open refused"

// A global or channel request from the peer. A request that wants a reply and
// is dropped without Reply() is answered with failure.
class Request {
 public:
  ~Request();
  std::string type;
  bool want_reply = false;
  std::string payload;
  // Answers once; later calls and calls without want_reply do nothing. The
  // payload goes only with a successful global request.
  Result<void> Reply(bool ok, std::string_view payload = {});

 private:
  friend class Conn;
  std::weak_ptr<Conn> conn_;
  std::optional<uint32_t> channel_;  // the peer's channel id; none for global requests
  bool replied_ = false;
};
using RequestPtr = std::shared_ptr<Request>;

// A channel the peer asks to open; Accept or Reject it.
class NewChannel {
 public:
  ~NewChannel();
  const std::string& ChannelType() const { return type_; }
  const std::string& ExtraData() const { return extra_; }
  Result<std::shared_ptr<Channel>> Accept();
  Result<void> Reject(uint32_t reason, std::string_view message);

 private:
  friend class Conn;
  std::weak_ptr<Conn> conn_;
  std::string type_, extra_;
  uint32_t remote_id_ = 0, remote_window_ = 0, remote_max_packet_ = 0;
  bool answered_ = false;
};
using NewChannelPtr = std::shared_ptr<NewChannel>;

// One channel. Read/Write carry the data stream; Stderr() the extended data
// of type 1. All operations are safe from any thread.
class Channel final : public Stream {
 public:
  ~Channel() override;
  Result<size_t> Read(std::span<uint8_t> out) override;
  Result<void> Write(std::span<const uint8_t> data) override;
  using Stream::Write;
  // Sends end-of-file; reading goes on.
  Result<void> CloseWrite() override;
  // Sends close; the channel is gone once the peer's close arrives too.
  Result<void> Close() override;
  // Extended data (stderr): reading what the peer sent, writing to the peer.
  Stream& Stderr();

  // Sends a channel request; with want_reply, waits for and returns the answer.
  Result<bool> SendRequest(std::string_view type, bool want_reply, std::string_view payload = {});
  // Requests from the peer, in arrival order; closed when the channel closes.
  Queue<RequestPtr>& Requests() { return requests_; }

  const std::string& Type() const { return type_; }
  uint32_t LocalId() const { return local_id_; }
  uint32_t RemoteId() const { return remote_id_; }
  // True once the peer's close arrived.
  bool PeerClosed() const;

 private:
  friend class Conn;
  friend class NewChannel;
  class StderrStream;
  class SendLock;
  // Answers the peer's close when it is owed; `wait` false only tries send_mu_.
  Result<void> FinishCloseEcho(Conn& c, bool wait);
  Channel(std::weak_ptr<Conn> conn, std::string type, uint32_t local_id);
  Result<size_t> ReadFrom(std::string& buf, size_t& pos, std::span<uint8_t> out);
  Result<void> WriteData(uint32_t ext, std::span<const uint8_t> data);

  std::weak_ptr<Conn> conn_;
  const std::string type_;
  const uint32_t local_id_;
  uint32_t remote_id_ = 0;
  std::unique_ptr<StderrStream> stderr_;
  Queue<RequestPtr> requests_;

  std::mutex send_mu_;  // held while one message goes out, so nothing follows end-of-file or close
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string data_, ext_;           // guarded by mu_: received, not yet read
  size_t data_pos_ = 0, ext_pos_ = 0;  // guarded by mu_
  uint32_t local_window_ = 0;        // guarded by mu_: what the peer may still send
  uint32_t consumed_ = 0;            // guarded by mu_: read since the last window adjust
  uint64_t remote_window_ = 0;       // guarded by mu_
  uint32_t remote_max_packet_ = 0;   // guarded by mu_
  bool eof_received_ = false, close_received_ = false;  // guarded by mu_
  bool eof_sent_ = false, close_sent_ = false;          // guarded by mu_
  bool closing_ = false;                                // guarded by mu_: Close() has begun
  bool echo_close_ = false;                             // guarded by mu_: the peer's close awaits our answer
  bool abandoned_ = false;                              // guarded by mu_: opener gave up waiting
  std::optional<Error> failed_;                         // guarded by mu_
  std::deque<std::shared_ptr<std::optional<bool>>> replies_;  // guarded by mu_
  // Opening: the peer's answer.
  bool open_answered_ = false;                // guarded by mu_
  std::optional<OpenChannelError> open_error_;  // guarded by mu_
};
using ChannelPtr = std::shared_ptr<Channel>;

struct ConnInfo {
  bool server = false;
  std::string user;
  std::string session_id;
  std::string client_version, server_version;
  PublicKey server_host_key;  // client side
  std::string permissions;    // server side: what the auth callbacks returned
};

// An authenticated connection. Made by ClientHandshake/ServerHandshake; one
// reader thread dispatches messages until the connection ends.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // Takes over an authenticated transport and starts the reader.
  static std::shared_ptr<Conn> Start(std::unique_ptr<Transport> t, ConnInfo info);
  ~Conn();

  // Opens a channel of any type with its raw extra data.
  Result<ChannelPtr> OpenChannel(const Context& ctx, std::string_view type, std::string_view extra = {});
  // Sends a global request; with want_reply returns (ok, reply payload).
  Result<std::pair<bool, std::string>> SendRequest(const Context& ctx, std::string_view type, bool want_reply,
                                                   std::string_view payload = {});
  // Channel opens and global requests from the peer; closed when the
  // connection ends.
  Queue<NewChannelPtr>& IncomingChannels() { return incoming_; }
  Queue<RequestPtr>& GlobalRequests() { return global_; }

  // Ends the connection (sending a disconnect).
  void Close();
  // Blocks until the connection ends; returns why (kErrConnectionLost or a
  // context error).
  Result<void> Wait(const Context& ctx = Context::Background());
  bool Done() const { return done_.load(); }

  const ConnInfo& Info() const { return info_; }
  Transport& transport() { return *t_; }

  // Sends a raw message (for extensions this library does not model).
  Result<void> Send(std::string payload) { return t_->WritePacket(std::move(payload)); }

  // Window and packet sizes we offer on new channels.
  static constexpr uint32_t kWindow = 2 * 1024 * 1024;
  static constexpr uint32_t kMaxPacket = 32 * 1024;

 private:
  friend class Channel;
  friend class NewChannel;
  friend class Request;
  Conn(std::unique_ptr<Transport> t, ConnInfo info);
  void Loop();
  Result<void> Dispatch(std::string_view p);
  Result<void> HandleChannelMsg(uint8_t type, Reader& r);
  void Shutdown(const Error& why);
  // Closes the transport and joins the reader (unless called on it).
  void StopReader();
  uint32_t NextId();  // requires mu_
  void Forget(uint32_t local_id);

  std::unique_ptr<Transport> t_;
  ConnInfo info_;
  Queue<NewChannelPtr> incoming_;
  Queue<RequestPtr> global_;

  std::mutex greq_mu_;  // orders outgoing global requests
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint32_t, ChannelPtr> channels_;                       // guarded by mu_
  uint32_t next_id_ = 0;                                          // guarded by mu_
  std::deque<std::shared_ptr<std::optional<std::pair<bool, std::string>>>> global_replies_;  // guarded by mu_
  std::optional<Error> err_;                                      // guarded by mu_
  std::atomic<bool> done_{false};
  std::jthread reader_;
};

}  // namespace kx::ssh
