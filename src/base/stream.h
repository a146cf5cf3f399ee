// Byte streams: sockets, pipes and listeners.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace kx {

// "use of closed network connection": a Read/Write/Accept on a closed object.
extern const Error kErrClosed;

// A bidirectional byte stream. Read and Write may run on different threads at
// once; Close may be called from any thread and unblocks both.
class Stream {
 public:
  virtual ~Stream() = default;
  // Up to out.size() bytes; 0 means end of stream.
  virtual Result<size_t> Read(std::span<uint8_t> out) = 0;
  // All of `data`, or an error.
  virtual Result<void> Write(std::span<const uint8_t> data) = 0;
  // Half-close: the peer reads end of stream; reading goes on.
  virtual Result<void> CloseWrite() = 0;
  virtual Result<void> Close() = 0;

  Result<void> Write(std::string_view s) {
    return Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
};
using StreamPtr = std::unique_ptr<Stream>;

// Reads exactly out.size() bytes; an early end is an error ("unexpected EOF").
Result<void> ReadFull(Stream& s, std::span<uint8_t> out);
// Reads to the end of stream; at most `limit` bytes.
Result<std::string> ReadAll(Stream& s, size_t limit = SIZE_MAX);

// A stream over file descriptors it owns: one socket (read_fd == write_fd) or
// a pipe pair. Standard input/output: FdStream(0, 1, /*owns=*/false).
class FdStream final : public Stream {
 public:
  FdStream(int read_fd, int write_fd, bool owns = true);
  ~FdStream() override;
  Result<size_t> Read(std::span<uint8_t> out) override;
  Result<void> Write(std::span<const uint8_t> data) override;
  Result<void> CloseWrite() override;
  Result<void> Close() override;
  int read_fd() const { return rfd_; }
  int write_fd() const { return wfd_; }

 private:
  int rfd_, wfd_;
  bool owns_;
  bool socket_;
  int close_fd_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> write_closed_{false};
};

// Connects to host:port (names resolved; IPv4 and IPv6), ending early with the context.
Result<StreamPtr> DialTCP(const Context& ctx, std::string_view host, uint16_t port);
Result<StreamPtr> DialUnix(const Context& ctx, std::string_view path);

class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for a connection; ends with the context's error, or kErrClosed after Close().
  virtual Result<StreamPtr> Accept(const Context& ctx) = 0;
  virtual Result<void> Close() = 0;
  // "127.0.0.1:port", "[::1]:port" or the socket path.
  virtual std::string Address() const = 0;
  virtual uint16_t Port() const = 0;
};

// Port 0 picks a free port.
Result<std::unique_ptr<Listener>> ListenTCP(std::string_view host, uint16_t port);
// Replaces a stale socket file; the file is removed when the listener closes.
Result<std::unique_ptr<Listener>> ListenUnix(std::string_view path);

// "host:port", with brackets around IPv6 literals.
std::string JoinHostPort(std::string_view host, uint16_t port);
// Splits "host:port" / "[v6]:port".
Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view hostport);

}  // namespace kx
