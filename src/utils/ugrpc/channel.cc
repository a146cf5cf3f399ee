/*
 * Builds a gRPC channel that runs over any connected Stream. gRPC gets one end of a Unix socket
 * pair as its transport, and two threads copy bytes between the other end and the stream, one
 * thread per direction. Close may be called from any thread. The destructor closes both streams
 * and then joins the two pump threads.
 */
#include "utils/ugrpc/channel.h"

#include <fcntl.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/support/channel_arguments.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/oserror.h"

namespace kx::utils::ugrpc {

Result<std::unique_ptr<StreamChannel>> StreamChannel::New(const std::string& target, StreamPtr conn,
                                                          const std::vector<DialOption>& options) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return ErrnoError("socketpair", errno);
  // Only gRPC's end, sv[0], is made non-blocking; sv[1] keeps the blocking mode from socketpair
  // and is used by the pumps through FdStream.
  if (fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK) != 0) {
    int e = errno;
    close(sv[0]);
    close(sv[1]);
    return ErrnoError("fcntl", e);
  }
  grpc::ChannelArguments args;
  for (const auto& o : options) {
    if (o) o(args);
  }
  std::unique_ptr<StreamChannel> sc(new StreamChannel(std::move(conn), sv[1]));
  sc->channel_ = grpc::CreateCustomInsecureChannelFromFd(target, sv[0], args);
  StreamChannel* raw = sc.get();
  // The threads capture a raw pointer, not the unique_ptr; this holds only because the destructor
  // joins both threads before any member is destroyed.
  sc->up_ = std::thread([raw] { raw->Pump(*raw->conn_, *raw->local_); });
  sc->down_ = std::thread([raw] { raw->Pump(*raw->local_, *raw->conn_); });
  return sc;
}

StreamChannel::StreamChannel(StreamPtr conn, int local)
    : conn_(std::move(conn)), local_(std::make_unique<FdStream>(local, local)) {}

StreamChannel::~StreamChannel() {
  Close();
  if (up_.joinable()) up_.join();
  if (down_.joinable()) down_.join();
}

void StreamChannel::Close() {
  (void)conn_->Close();
  (void)local_->Close();
}

// Copies until end of stream or an error, then half-closes the other side;
// the second pump to end closes both.
void StreamChannel::Pump(Stream& from, Stream& to) {
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = from.Read(buf);
    if (!n || *n == 0 || !to.Write(std::span<const uint8_t>(buf.data(), *n))) break;
  }
  (void)to.CloseWrite();
  // The increment is atomic, so exactly one pump reads 2 and makes the final Close.
  if (++pumpsDone_ == 2) Close();
}

}  // namespace kx::utils::ugrpc
