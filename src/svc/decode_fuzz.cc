// Decodes outside bytes as the records the system reads from peers and files.
// The first byte picks the message. Whatever decodes must encode again: our
// UTF-8 check must never refuse what the runtime's parser accepted.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "svc/connection_log/connection_log.pb.h"
#include "svc/gateway/gateway.pb.h"
#include "svc/helper/helper.pb.h"
#include "svc/odstore/user_state.h"
#include "svc/proto.h"
#include "svc/tunnel/tunnel.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::unique_ptr<google::protobuf::Message> msg;
  switch (data[0] % 6) {
    case 0:
      (void)kx::svc::odstore::DecodeUserState(in);
      return 0;
    case 1: msg = std::make_unique<connection_log::Frames>(); break;
    case 2: msg = std::make_unique<connection_log::LogRequest>(); break;
    case 3: msg = std::make_unique<gateway::RDPStreamResponse>(); break;
    case 4: msg = std::make_unique<tunnel::TransportData>(); break;
    default: msg = std::make_unique<helper::UIActionRequest>(); break;
  }
  if (!kx::svc::Decode(in, msg.get())) return 0;
  if (!kx::svc::Encode(*msg)) __builtin_trap();
  (void)kx::svc::Text(*msg);
  return 0;
}
