// Prints "<name> <hex>" lines of records encoded by our code, for the python
// peer to decode.
#include <chrono>
#include <cstdio>
#include <string>

#include "svc/connection_log/connection_log.pb.h"
#include "svc/helper/watch_event.h"
#include "svc/odstore/user_state.h"
#include "svc/proto.h"

namespace {

void Print(const char* name, const kx::Result<std::string>& bytes) {
  if (!bytes) {
    std::fprintf(stderr, "%s: %s\n", name, bytes.error().Message().c_str());
    std::exit(1);
  }
  std::printf("%s ", name);
  for (unsigned char c : *bytes) std::printf("%02x", c);
  std::printf("\n");
}

}  // namespace

int main() {
  Print("user_state", kx::svc::odstore::EncodeUserState("u1", kx::SystemTime(std::chrono::seconds(1700000000))));

  connection_log::Frames frames;
  frames.set_previous_block_sha512_256(std::string(32, '\x5a'));
  auto* meta = frames.add_frames()->mutable_connection_metadata();
  meta->set_connection_id("c-1");
  meta->set_user_id("u-1");
  meta->mutable_start_time()->set_seconds(1700000000);
  meta->mutable_start_time()->set_nanos(5);
  meta->set_user_name("ann");
  meta->mutable_ssh_connection_info()->set_ssh_username("root");
  meta->mutable_ssh_connection_info()->add_targets("web-1");
  meta->mutable_ssh_connection_info()->add_targets("web-2");
  meta->set_disconnected_mode(true);
  meta->set_protocol("ssh");
  auto* f2 = frames.add_frames();
  f2->set_offset(1500000000);
  auto* req = f2->mutable_log_request()->mutable_request();
  req->set_id(1);
  req->set_channelid(1);
  req->mutable_request()->set_type("pty-req");
  req->mutable_request()->set_wantreply(true);
  req->mutable_request()->set_payload(std::string("\x00\x01", 2));
  auto* f3 = frames.add_frames();
  f3->set_offset(2000000000);
  auto* io = f3->mutable_log_request()->mutable_io();
  io->set_channelid(1);
  io->set_direction(connection_log::OUTGOING);
  io->set_data("hi\n");
  frames.add_frames()->mutable_end_of_transmission()->mutable_time()->set_seconds(1700000060);
  Print("frames", kx::svc::Encode(frames));

  connection_log::LogRequest reject;
  reject.mutable_newchannelreplyreject()->set_id(2);
  reject.mutable_newchannelreplyreject()->set_reason(2);
  reject.mutable_newchannelreplyreject()->set_message("connect failed");
  Print("traffic_reject", kx::svc::Encode(reject));

  helper::ModalErrorPayload p;
  p.set_error_type(helper::MET_WARNING);
  p.set_title("Título");
  p.set_body("Body text");
  p.set_errordetail("detail");
  auto ev = kx::svc::helper::AsWatchEvent(p);
  if (!ev) return 1;
  Print("watch_event", kx::svc::Encode(*ev));
  Print("watch_event_empty", kx::svc::Encode(*kx::svc::helper::AsWatchEvent({})));
  return 0;
}
