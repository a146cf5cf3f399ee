/*
 * Tests the conventions of the svc proto helpers. It covers the wire form that Encode and Decode
 * produce, the UTF-8 check applied to string fields in both directions, the one-line Text form,
 * and how errors map to gRPC statuses and back. The byte strings built with Bytes are the exact
 * expected encodings.
 */
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "svc/gateway/gateway.pb.h"
#include "svc/grpc_status.h"
#include "svc/helper/helper.pb.h"
#include "svc/proto.h"
#include "svc/status.h"
#include "svc/test_bytes.h"
#include "svc/tunnel/tunnel.pb.h"

namespace kx::svc {
namespace {

using ::testing::HasSubstr;


// Marks the test failed when encoding fails but still returns "" so the test can go on; "" is also
// the correct encoding of an all-default message, so callers cannot tell the two cases apart from
// the result alone.
std::string MustEncode(const google::protobuf::Message& m) {
  auto r = Encode(m);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : "";
}

// Proto3 leaves default scalars out entirely; setting the bool adds tag 0x08 (field 1, varint)
// followed by the value 1.
TEST(Wire, ZeroScalarsAreNotWritten) {
  tunnel::CreateSessionRequest req;
  EXPECT_EQ(MustEncode(req), "");
  req.set_passwordlogin(true);
  EXPECT_EQ(MustEncode(req), Bytes({0x08, 0x01}));
}

// A oneof member that is set but empty is still written as its tag plus a zero length, so the
// chosen case survives a round trip.
TEST(Wire, EmptyOneofMemberIsWrittenAndReadBack) {
  tunnel::ExecutionMsg msg;
  msg.mutable_executionbeginning();
  EXPECT_EQ(MustEncode(msg), Bytes({0xa2, 0x06, 0x00}));

  tunnel::ExecutionMsg back;
  ASSERT_TRUE(Decode(Bytes({0xa2, 0x06, 0x00}), &back));
  EXPECT_EQ(back.Msg_case(), tunnel::ExecutionMsg::kExecutionBeginning);

  // Decoding "" into a message that already holds a member leaves MSG_NOT_SET, so Decode replaces
  // earlier contents rather than merging into them.
  ASSERT_TRUE(Decode("", &back));
  EXPECT_EQ(back.Msg_case(), tunnel::ExecutionMsg::MSG_NOT_SET);
  EXPECT_EQ(MustEncode(back), "");
}

// Reading a sub-message that was never set yields its default instance and does not mark it
// present.
TEST(Wire, FieldsOfAbsentMessagesReadAsZero) {
  gateway::RDPStreamResponse resp;  // no member set
  EXPECT_EQ(resp.launch_rdp_client().pemencodedcertificate(), "");
  EXPECT_EQ(resp.verify_target_x509_request().id(), 0);
  EXPECT_EQ(resp.req().adidentities_size(), 0);
  EXPECT_FALSE(resp.has_launch_rdp_client());
}

// Value 2 has no name in the enum, but it is kept as the number 2, printed as "2" by both EnumText
// and Text, and encoded again unchanged.
TEST(Wire, EnumsAreOpen) {
  tunnel::CreateSessionResponse resp;
  ASSERT_TRUE(Decode(Bytes({0x08, 0x02}), &resp));
  EXPECT_EQ(static_cast<int>(resp.type()), 2);
  EXPECT_EQ(EnumText(tunnel::PasswordEncryptType_descriptor(), resp.type()), "2");
  EXPECT_EQ(EnumText("tunnel.PasswordEncryptType", 1), "EMPTY");
  EXPECT_EQ(EnumText("tunnel.PasswordEncryptType", 0), "AEAD_AES_128_CBC_HMAC_SHA_256");
  EXPECT_THAT(Text(resp), HasSubstr("type: 2"));
  EXPECT_EQ(MustEncode(resp), Bytes({0x08, 0x02}));
}

TEST(Wire, UnknownFieldsSurviveReencoding) {
  // passwordLogin true, then field 9 (varint 5) that the schema lacks.
  const std::string in = Bytes({0x08, 0x01, 0x48, 0x05});
  tunnel::CreateSessionRequest req;
  ASSERT_TRUE(Decode(in, &req));
  EXPECT_TRUE(req.passwordlogin());
  // The unknown field 9 is re-encoded byte for byte along with the known field.
  EXPECT_EQ(MustEncode(req), in);
  // A relay that builds a fresh message passes on only what it knows.
  tunnel::CreateSessionRequest fresh;
  fresh.set_passwordlogin(req.passwordlogin());
  EXPECT_EQ(MustEncode(fresh), Bytes({0x08, 0x01}));
}

// Order and the empty last element both survive encoding and decoding.
TEST(Wire, RepeatedFieldsKeepOrder) {
  tunnel::ExecutionRequest req;
  for (const char* a : {"b", "a", "c", ""}) req.add_args(a);
  tunnel::ExecutionRequest back;
  ASSERT_TRUE(Decode(MustEncode(req), &back));
  EXPECT_THAT(back.args(), ::testing::ElementsAre("b", "a", "c", ""));
}

// Encode checks UTF-8 only in string fields; the error names the full path of the offending field.
TEST(Utf8, StringFieldsMustHoldValidUtf8BytesFieldsNeedNot) {
  tunnel::ExecutionRequest req;
  req.set_script("\xff\xfe");  // bytes: anything goes
  // An overlong encoding, which ValidUtf8 rejects below, is still accepted here because this field
  // is not checked.
  req.set_sessionid("\xc0\x80");
  EXPECT_TRUE(Encode(req));

  req.add_args("ok");
  req.add_args("bad\xff");
  auto r = Encode(req);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("tunnel.ExecutionRequest.args"));

  // Deep inside a repeated message field.
  helper::GetAccountsResponse accounts;
  // A valid multi-byte character passes the check.
  accounts.add_accounts()->set_human_name("Zoë");
  EXPECT_TRUE(Encode(accounts));
  accounts.add_accounts()->set_human_name("\xed\xa0\x80");  // a surrogate
  r = Encode(accounts);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("helper.Account.human_name"));
}

// Decode applies the same check: tag 0x12 is field 2 with a length prefix, which holds the lone
// byte 0xff.
TEST(Utf8, DecodingRefusesInvalidStrings) {
  // ExecutionRequest.scriptName (field 2) = "\xff".
  tunnel::ExecutionRequest req;
  Result<void> st = Decode(Bytes({0x12, 0x01, 0xff}), &req);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("tunnel.ExecutionRequest"));
  // The same bytes in a bytes field are fine.
  EXPECT_TRUE(Decode(Bytes({0x0a, 0x01, 0xff}), &req));
}

// Table of inputs for the validator, covering truncation, stray continuation bytes, overlong
// forms, surrogates, values past the top code point, and an embedded NUL.
TEST(Utf8, Validator) {
  struct Case {
    std::string in;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa9", true},                // é
      {"\xe2\x82\xac", true},            // €
      {"\xf0\x9f\x98\x80", true},        // emoji
      {"\xf4\x8f\xbf\xbf", true},        // U+10FFFF
      {"\xc3", false},                   // truncated
      {"\xe2\x82", false},               // truncated
      {"\x80", false},                   // lone continuation
      {"\xc0\xaf", false},               // overlong
      {"\xe0\x80\xaf", false},           // overlong
      {"\xed\xa0\x80", false},           // surrogate
      {"\xf4\x90\x80\x80", false},       // past U+10FFFF
      {"\xf8\x88\x80\x80\x80", false},   // five-byte form
      {std::string("a\0b", 3), true},    // NUL is valid UTF-8
  };
  // PrintToString shows the raw input of any failing case in the test output.
  for (const Case& c : cases) EXPECT_EQ(ValidUtf8(c.in), c.valid) << ::testing::PrintToString(c.in);
}

// Text puts the whole message on one line, with field names as written in the schema.
TEST(Text, IsOneLine) {
  tunnel::ExecutionRequest req;
  req.set_scriptname("x");
  req.add_args("a");
  req.add_args("b");
  std::string t = Text(req);
  EXPECT_EQ(t.find('\n'), std::string::npos);
  EXPECT_THAT(t, HasSubstr("scriptName: \"x\""));
}

// A plain Error carries no code, so it maps to UNKNOWN with its text kept; success maps to an OK
// status.
TEST(Status, FailuresWithoutACodeTravelAsUnknown) {
  grpc::Status st = ToGrpcStatus(Error("RunPsScript not supported"));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "RunPsScript not supported");
  EXPECT_TRUE(ToGrpcStatus(Ok()).ok());
}

TEST(Status, CodesSurviveARelay) {
  // A caller receives NOT_FOUND and passes it on, wrapped or not.
  Error received = FromGrpcStatus(grpc::Status(grpc::StatusCode::NOT_FOUND, "Session ID not found: x"));
  EXPECT_EQ(CodeOf(received), Code::kNotFound);
  EXPECT_EQ(received.Message(), "Session ID not found: x");

  grpc::Status passed = ToGrpcStatus(received);
  EXPECT_EQ(passed.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(passed.error_message(), "Session ID not found: x");

  // Wrap prefixes the message text but keeps the NOT_FOUND code.
  grpc::Status wrapped = ToGrpcStatus(received.Wrap("heartbeat"));
  EXPECT_EQ(wrapped.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(wrapped.error_message(), "heartbeat: Session ID not found: x");

  // A code of OK on a failure would report success; it travels as Unknown.
  EXPECT_EQ(ToGrpcStatus(StatusError(Code::kOk, "odd")).error_code(), grpc::StatusCode::UNKNOWN);
  // CodeName falls back to the decimal number for a value that has no name.
  EXPECT_EQ(CodeName(Code::kInternal), "Internal");
  EXPECT_EQ(CodeName(static_cast<Code>(42)), "42");
}

}  // namespace
}  // namespace kx::svc
