// A gRPC client channel over a connected byte stream (a TLS connection, an
// SSH channel): gRPC owns one end of a socket pair, two pumps copy between
// the other end and the stream. Includes grpcpp: use from .cc files.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/channel.h>

#include "base/error.h"
#include "base/stream.h"
#include "utils/ugrpc/tls.h"

namespace kx::utils::ugrpc {

class StreamChannel {
 public:
  // `target` is the authority gRPC sends; the bytes go through `conn`.
  static Result<std::unique_ptr<StreamChannel>> New(const std::string& target, StreamPtr conn,
                                                    const std::vector<DialOption>& options);
  // Closes the stream and joins the pumps; calls on the channel then fail.
  ~StreamChannel();
  StreamChannel(const StreamChannel&) = delete;
  StreamChannel& operator=(const StreamChannel&) = delete;

  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  // Ends the stream (both pumps then end); safe from any thread, repeatable.
  void Close();

 private:
  StreamChannel(StreamPtr conn, int local);
  void Pump(Stream& from, Stream& to);

  StreamPtr conn_;
  std::unique_ptr<Stream> local_;
  std::shared_ptr<grpc::Channel> channel_;
  std::atomic<int> pumpsDone_{0};
  std::thread up_, down_;
};

}  // namespace kx::utils::ugrpc
