/*
 * Pins the wire form of messages from several packages. A table test checks that each encoding
 * matches expected bytes and decodes back to the same bytes. Further tests cover decoding empty
 * input, unknown and reserved field numbers, unnamed enum values, oneof replacement, the JSON
 * names in connection_log, and package constants tied to descriptors.
 */
#include <functional>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "management/client_msg.h"
#include "management/client_msg.pb.h"
#include "svc/connection_log/connection_log.pb.h"
#include "svc/devgateway/devgateway.pb.h"
#include "svc/gateway/gateway.pb.h"
#include "svc/gwmanager/gwmanager.pb.h"
#include "svc/helper/helper.pb.h"
#include "svc/proto.h"
#include "svc/test_bytes.h"
#include "svc/tunnelmanager/tunnelmanager.pb.h"
#include "svcrpc/svcrpc.h"
#include "svcrpc/svcrpc.pb.h"

namespace kx::svc {
namespace {

namespace pb = google::protobuf;
using ::testing::HasSubstr;


// Builds an M, fills it, and returns it through the base pointer so that cases of different
// message types fit in one table.
template <typename M>
std::unique_ptr<pb::Message> Make(std::function<void(M&)> fill) {
  auto m = std::make_unique<M>();
  fill(*m);
  return m;
}

TEST(Messages, Encodings) {
  struct Case {
    std::string name;
    std::unique_ptr<pb::Message> msg;
    std::string bytes;
  };
  // Each case pairs a filled message with its exact encoding; "" means every field is at its
  // default.
  Case cases[] = {
      {"svcrpc zero typeId", Make<::svcrpc::MsgType>([](auto&) {}), ""},
      {"svcrpc empty echo", Make<::svcrpc::TestEcho>([](auto& m) { m.set_msg(""); }), ""},
      {"svcrpc typeId", Make<::svcrpc::MsgType>([](auto& m) { m.set_typeid_(2); }), Bytes({0x08, 0x02})},
      {"service login start empty", Make<::management::StartServiceLogin>([](auto&) {}), ""},
      {"service login complete empty", Make<::management::CompleteServiceLogin>([](auto&) {}), ""},
      {"service login error empty", Make<::management::ServiceLoginError>([](auto&) {}), ""},
      {"gwmanager stream response, no variant", Make<gwmanager::StreamResponse>([](auto&) {}), ""},
      {"gwmanager deactivate carries the certificate as 2",
       Make<gwmanager::DeactivateDMRequest>([](auto& m) { m.set_client_dm_certificate("c"); }),
       Bytes({0x12, 0x01, 'c'})},
      {"gwmanager activate carries the key as 2",
       Make<gwmanager::ActivateDMRequest>([](auto& m) { m.set_activationprivatekey("k"); }),
       Bytes({0x12, 0x01, 'k'})},
      {"DMStreamInit starts at field 2",
       Make<gateway::DMStreamInit>([](auto& m) {
         m.set_offlinegroupid("g");
         m.set_connectioninfo("c");
       }),
       Bytes({0x12, 0x01, 'g', 0x1a, 0x01, 'c'})},
      {"SSH init with mode forward",
       Make<gateway::SSHStreamRequest>([](auto& m) {
         m.mutable_init()->set_req("h");
         m.mutable_init()->set_connectiontype(gateway::SSHStreamInit::Forward);
         m.mutable_init()->set_version(1);
       }),
       Bytes({0x52, 0x07, 0x0a, 0x01, 'h', 0x10, 0x02, 0x18, 0x01})},
      {"x509 answer carries id as field 2",
       Make<gateway::RDPStreamRequest>([](auto& m) {
         m.mutable_verify_target_x509_response()->set_trusted(true);
         m.mutable_verify_target_x509_response()->set_id(42);
       }),
       Bytes({0xc2, 0x02, 0x04, 0x08, 0x01, 0x10, 0x2a})},
      {"tunnel-manager execution request numbering",
       Make<tunnelmanager::ExecutionRequest>([](auto& m) {
         m.set_sessionid("s");
         m.set_scriptname("n");
         m.add_args("a");
         m.set_script("x");
       }),
       Bytes({0x0a, 0x01, 's', 0x1a, 0x01, 'n', 0x22, 0x01, 'a', 0x2a, 0x01, 'x'})},
      {"version-1 frames carry no digest",
       Make<connection_log::Frames>([](auto& m) { m.add_frames()->set_offset(1); }),
       Bytes({0x0a, 0x02, 0x08, 0x01})},
      {"traffic record starts with its variant",
       Make<connection_log::LogRequest>([](auto& m) { m.mutable_newchannel()->set_id(1); }),
       Bytes({0xe2, 0x0c, 0x02, 0x08, 0x01})},
      {"question id alone",
       Make<::helper::UIActionResponse>([](auto& m) { m.set_id(1); }), Bytes({0xa0, 0x06, 0x01})},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto enc = Encode(*c.msg);
    ASSERT_TRUE(enc);
    EXPECT_EQ(*enc, c.bytes);
    // New() makes an empty message of the same concrete type to decode into.
    std::unique_ptr<pb::Message> back(c.msg->New());
    ASSERT_TRUE(Decode(c.bytes, back.get()));
    // Reserializes with the runtime serializer, so the expected bytes must round-trip exactly,
    // with no field lost or reordered.
    EXPECT_EQ(back->SerializeAsString(), c.bytes);
  }
}

TEST(Messages, EmptyBytesDecodeToEmptyMessages) {
  ::management::CompleteServiceLogin m;
  ASSERT_TRUE(Decode("", &m));
  EXPECT_EQ(m.token(), "");
  gwmanager::StreamResponse r;
  ASSERT_TRUE(Decode("", &r));
  EXPECT_EQ(r.resp_case(), gwmanager::StreamResponse::RESP_NOT_SET);
  ::helper::UIActionResponse q;
  // Only the id is set, so the oneof stays unset after decoding.
  ASSERT_TRUE(Decode(Bytes({0xa0, 0x06, 0x01}), &q));
  EXPECT_EQ(q.id(), 1);
  EXPECT_EQ(q.oneof_action_case(), ::helper::UIActionResponse::ONEOF_ACTION_NOT_SET);
}

TEST(Messages, UnassignedAndReservedNumbersStayUnknown) {
  // LogRequest field 202 (an empty message), between reply and io.
  connection_log::LogRequest lr;
  // 0xd2 0x0c is the varint 82 + 12*128 = 1618, which is field 202 with wire type 2; the schema
  // has no such field, so it is kept as unknown and written back.
  ASSERT_TRUE(Decode(Bytes({0xd2, 0x0c, 0x00}), &lr));
  EXPECT_EQ(lr.resp_case(), connection_log::LogRequest::RESP_NOT_SET);
  EXPECT_EQ(*Encode(lr), Bytes({0xd2, 0x0c, 0x00}));

  // UserAccessMethodResponse field 1 is reserved.
  ::helper::UserAccessMethodResponse r;
  // 0x08 0x07 is reserved field 1 with value 7; it stays in the unknown fields, which is why their
  // count is 1.
  ASSERT_TRUE(Decode(Bytes({0x08, 0x07, 0x10, 0x01, 0x18, 0x03}), &r));
  EXPECT_TRUE(r.cancelled());
  EXPECT_EQ(r.selectedindex(), 3);
  EXPECT_EQ(r.GetReflection()->GetUnknownFields(r).field_count(), 1);
}

TEST(Messages, UnnamedEnumNumbersDecodeAndPrintAsNumbers) {
  ::helper::OpenTerminalPayload t;
  // 0xaf 0x02 decodes as 47 + 2*128 = 303.
  ASSERT_TRUE(Decode(Bytes({0x08, 0xaf, 0x02}), &t));  // 303
  EXPECT_EQ(static_cast<int>(t.app()), 303);
  EXPECT_EQ(EnumText(::helper::TerminalApp_descriptor(), t.app()), "303");
  EXPECT_EQ(EnumText(::helper::TerminalApp_descriptor(), 302), "TA_UNIX_KONSOLE");

  ::helper::WatchEvent w;
  // 0x96 0x01 decodes as 22 + 128 = 150.
  ASSERT_TRUE(Decode(Bytes({0x08, 0x96, 0x01}), &w));  // 150
  EXPECT_EQ(EnumText(::helper::WatchEventType_descriptor(), w.event_type()), "150");
  EXPECT_THAT(Text(w), HasSubstr("event_type: 150"));

  connection_log::Io io;
  ASSERT_TRUE(Decode(Bytes({0x10, 0x05}), &io));
  EXPECT_EQ(static_cast<int>(io.direction()), 5);
}

// Setting update replaces ti; afterwards ti reads as its default, and only field 3 (length 2,
// holding status 3) is encoded.
TEST(Messages, SettingAOneofMemberClearsTheOther) {
  ::helper::AddAccountResponse r;
  r.mutable_ti()->set_id("t1");
  r.mutable_update()->set_status(::helper::AA_SAVING);
  EXPECT_EQ(r.status_oneof_case(), ::helper::AddAccountResponse::kUpdate);
  EXPECT_FALSE(r.has_ti());
  EXPECT_EQ(r.ti().id(), "");
  EXPECT_EQ(*Encode(r), Bytes({0x1a, 0x02, 0x08, 0x03}));
}

// JSON uses lowerCamelCase names, base64 for bytes ("\x01" becomes "AQ=="), and a quoted string
// for chanId, as proto3 JSON does for 64-bit integers.
TEST(Messages, ConnectionLogJsonNames) {
  connection_log::Frames frames;
  frames.set_previous_block_sha512_256("\x01");
  auto* f = frames.add_frames();
  f->mutable_log_request()->mutable_newchannelreplyaccept()->set_chanid(3);
  std::string json;
  ASSERT_TRUE(pb::util::MessageToJsonString(frames, &json).ok());
  EXPECT_THAT(json, HasSubstr("\"previousBlockSha512256\":\"AQ==\""));
  EXPECT_THAT(json, HasSubstr("\"logRequest\":{\"newChannelReplyAccept\":{\"chanId\":\"3\"}}"));
}

TEST(Messages, PackageConstants) {
  // Each message-type constant must equal its message's index in the file descriptor.
  EXPECT_EQ(::management::StartServiceLogin::descriptor()->index(), int(kx::management::StartServiceLoginMsgType));
  EXPECT_EQ(::management::CompleteServiceLogin::descriptor()->index(),
            int(kx::management::CompleteServiceLoginMsgType));
  EXPECT_EQ(::management::ServiceLoginError::descriptor()->index(), int(kx::management::ServiceLoginErrorMsgType));
  EXPECT_EQ(kx::svcrpc::ErrMsgTooLarge.Message(), "Message is too large");
  // Is follows the wrapped error back to ErrMsgTooLarge itself, while a new Error with the same
  // text does not match.
  EXPECT_TRUE(Is(kx::svcrpc::ErrMsgTooLarge.Wrap("send"), kx::svcrpc::ErrMsgTooLarge));
  EXPECT_FALSE(Is(Error("Message is too large"), kx::svcrpc::ErrMsgTooLarge));
}

}  // namespace
}  // namespace kx::svc
