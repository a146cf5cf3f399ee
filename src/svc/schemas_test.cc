/*
 * Checks that every file in SchemaFiles is in the generated descriptor pool and pins each one's
 * shape. The checks cover package, imports, message and enum order, service methods with their
 * streaming kinds, selected field numbers, JSON names and oneofs, reserved numbers, and the full
 * value tables of several enums. Expectations are compared as ordered lists, so reordering,
 * renaming, adding or removing an element in a schema fails a test. Lookups go through the
 * generated pool by file name or full type name, and each is asserted non-null before use.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "svc/schemas.h"

namespace kx::svc {
namespace {

namespace pb = google::protobuf;

// Null when no file with that name is registered in the generated pool.
const pb::FileDescriptor* File(std::string_view name) {
  return pb::DescriptorPool::generated_pool()->FindFileByName(std::string(name));
}

// Runs RegisterSchemas first, then checks that each listed file is found and is proto3. The proto3
// check matters because CheckUtf8 only validates string fields of proto3 files.
TEST(Schemas, AllRegisteredUnderTheirFileNames) {
  ASSERT_TRUE(RegisterSchemas());
  for (std::string_view f : SchemaFiles()) {
    const pb::FileDescriptor* fd = File(f);
    ASSERT_NE(fd, nullptr) << f;
    EXPECT_EQ(fd->syntax(), pb::FileDescriptor::SYNTAX_PROTO3) << f;
  }
}

// Shape of each schema: package, imports, message order, enums and the
// services' methods with their kinds ("u" unary, "s" server streaming, "b" both).
struct Shape {
  // Each list holds names in declaration order; each method is a string of the form
  // /package.Service/Method followed by a kind letter.
  std::string file, package;
  std::vector<std::string> imports, messages, enums, methods;
};

// Maps the two streaming flags to one letter: client only gives c, server only gives s, both give
// b and neither gives u. Example: a method with only server streaming yields s.
std::string Kind(const pb::MethodDescriptor* m) {
  if (m->client_streaming()) return m->server_streaming() ? "b" : "c";
  return m->server_streaming() ? "s" : "u";
}

TEST(Schemas, Shapes) {
  // One expected shape per file in SchemaFiles; an empty list means the file declares none of that
  // element.
  const Shape shapes[] = {
      {"tunnel.proto", "tunnel", {},
       {"CreateSessionRequest", "CreateSessionResponse", "TransportData", "RDPServerCertRequest",
        "RDPServerCertResponse", "ExecutionRequest", "ExecutionMsg", "ExecutionBeginning", "StdoutBytes",
        "StderrBytes", "ExecutionCompleted"},
       {"PasswordEncryptType"},
       {"/tunnel.RDPTunnel/CreateSession u", "/tunnel.RDPTunnel/GetRDPServerCert u",
        "/tunnel.RDPTunnel/TransportRDP b", "/tunnel.RDPTunnel/RunPsScript s"}},
      {"tunnelmanager.proto", "tunnelmanager", {},
       {"CreateSessionRequest", "CreateSessionResponse", "HeartbeatSessionRequest", "HeartbeatSessionResponse",
        "RDPServerCertRequest", "RDPServerCertResponse", "ExecutionRequest", "ExecutionMsg",
        "ExecutionBeginning", "StdoutBytes", "StderrBytes", "ExecutionCompleted", "CACertificatesRequest",
        "CACertificatesResponse", "CACertificate"},
       {"PasswordEncryptType"},
       {"/tunnelmanager.TunnelManager/CreateSession u", "/tunnelmanager.TunnelManager/HeartbeatSession u",
        "/tunnelmanager.TunnelManager/GetRDPServerCert u", "/tunnelmanager.TunnelManager/RunPsScript s",
        "/tunnelmanager.TunnelManager/GetCACertificates u"}},
      {"odstore.proto", "odstore", {"google/protobuf/timestamp.proto"}, {"UserState"}, {}, {}},
      {"gateway.proto", "gateway", {},
       {"GatewayCapabilitiesRequest", "GatewayCapabilitiesResponse", "TransportData", "DMStreamRequest",
        "DMStreamResponse", "HostKeyVerificationRequest", "HostKeyVerificationResponse", "ActivateDMRequest",
        "ActivateDMResponse", "DeactivateDMRequest", "DeactivateDMResponse", "SSHStreamRequest", "BannerText",
        "SSHStreamResponse", "SSHStreamInit", "DMStreamInit", "RDPStreamRequest", "RDPStreamInit",
        "RDPStreamResponse", "LaunchRDPClient", "VerifyTargetX509Request", "TargetX509VerificationResponse",
        "ADCredentialRequest", "ADCredentialResponse"},
       {},
       {"/gateway.GatewayMetadataService/Capabilities u", "/gateway.SSH/Stream b",
        "/gateway.DisconnectedModeSSH/DMStream b", "/gateway.DisconnectedModeSSH/ActivateDm u",
        "/gateway.DisconnectedModeSSH/DeactivateDm u", "/gateway.RDP/Stream b"}},
      {"devgateway.proto", "devgateway", {},
       {"AddTrustRequest", "AddTrustResponse", "AddOfflineGroupRequest", "AddOfflineGroupResponse",
        "ActivateOfflineGroupRequest", "ActivateOfflineGroupResponse"},
       {},
       {"/devgateway.Dev/AddTrust u", "/devgateway.Dev/AddOfflineGroup u",
        "/devgateway.Dev/ActivateOfflineGroup u"}},
      {"svcrpc.proto", "svcrpc", {}, {"MsgType", "TestEcho", "TestEchoResp"}, {}, {}},
      {"connection_log.proto", "connection_log", {"google/protobuf/timestamp.proto"},
       {"Block", "Frames", "Frame", "EndOfTransmission", "ConnectionMetadata", "SSHConnectionInfo",
        "InitConnectionRequest", "InitConnectionResponse", "CloseConnectionRequest", "CloseConnectionResponse",
        "LogResponse", "LogRequest", "SSHRequest", "Request", "NewChannel", "NewChannelReplyAccept",
        "NewChannelReplyReject", "Reply", "Io", "RDPConnectionInfo", "RDPHop", "RDPStream"},
       {"Direction", "NewChannelReplyStatus", "RDPType"},
       {"/connection_log.ConnectionLog/InitConnection u", "/connection_log.ConnectionLog/Log u",
        "/connection_log.ConnectionLog/CloseConnection u"}},
      {"gwmanager.proto", "gwmanager", {},
       {"StreamRequest", "StreamResponse", "TLSConfig", "OpenListener", "DecryptInitRequest",
        "DecryptInitResponse", "DMInitRequest", "DMInitResponse", "SshConnectionCred", "SshCredentialDetails",
        "ActivateDMRequest", "ActivateDMResponse", "DeactivateDMRequest", "DeactivateDMResponse"},
       {},
       {"/gwmanager.GatewayManager/Stream s", "/gwmanager.GatewayManager/DecryptInit u",
        "/gwmanager.GatewayManager/DMInit u", "/gwmanager.GatewayManager/ActivateDm u",
        "/gwmanager.GatewayManager/DeactivateDm u"}},
      {"client_msg.proto", "management", {}, {"StartServiceLogin", "CompleteServiceLogin", "ServiceLoginError"},
       {}, {}},
      {"helper.proto", "helper", {"google/protobuf/any.proto"},
       {"GetAccountsRequest", "GetAccountsResponse", "Account", "GetTasksRequest", "GetTasksResponse", "Task",
        "CancelTaskRequest", "CancelTaskResponse", "WatchRequest", "WatchEvent", "ModalErrorPayload",
        "OpenBrowserPayload", "OpenTerminalPayload", "OpenDashboardRequest", "OpenDashboardResponse",
        "HandleURLRequest", "HandleURLResponse", "LoginRequest", "LoginResponse", "LogoutRequest",
        "LogoutResponse", "UseAccountRequest", "UseAccountResponse", "RemoveAccountRequest",
        "RemoveAccountResponse", "AddAccountRequest", "AddAccountResponse", "AddAccountUpdate",
        "AddAccountError", "UIActionResponse", "ADCredentialRequest", "UAMCondition", "UserAccessMethod",
        "UserAccessMethodRequest", "ConfirmWithWarningRequest", "ShowAccessRequestPendingRequest",
        "UIActionRequest", "Start", "ADCredentialResponse", "UserAccessMethodResponse",
        "ConfirmWithWarningResponse"},
       {"AccountStatus", "InstanceType", "TaskType", "TaskStatus", "WatchEventType", "ModalErrorType",
        "TerminalApp", "AddAccountStatus"},
       {"/helper.Agent/GetAccounts u", "/helper.Agent/GetTasks u", "/helper.Agent/CancelTask u",
        "/helper.Agent/Watch s", "/helper.Agent/OpenDashboard u", "/helper.Agent/HandleURL u",
        "/helper.Agent/Login u", "/helper.Agent/Logout u", "/helper.Agent/UseAccount u",
        "/helper.Agent/RemoveAccount u", "/helper.Agent/AddAccount s", "/helper.Agent/UIActions b"}},
  };
  // Equal counts make a schema added to SchemaFiles without a shape here fail.
  ASSERT_EQ(std::size(shapes), SchemaFiles().size());
  for (const Shape& want : shapes) {
    // Names the file in every failure below.
    SCOPED_TRACE(want.file);
    const pb::FileDescriptor* fd = File(want.file);
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fd->package(), want.package);
    std::vector<std::string> imports, messages, enums, methods;
    // Collected in declaration order, so order is part of what is checked. Only top-level messages
    // and enums appear here; the nested enum is checked separately below.
    for (int i = 0; i < fd->dependency_count(); ++i) imports.push_back(fd->dependency(i)->name());
    for (int i = 0; i < fd->message_type_count(); ++i) messages.push_back(fd->message_type(i)->name());
    for (int i = 0; i < fd->enum_type_count(); ++i) enums.push_back(fd->enum_type(i)->name());
    for (int i = 0; i < fd->service_count(); ++i) {
      for (int j = 0; j < fd->service(i)->method_count(); ++j) {
        const pb::MethodDescriptor* m = fd->service(i)->method(j);
        // Example: CreateSession in service tunnel.RDPTunnel, unary, becomes
        // "/tunnel.RDPTunnel/CreateSession u".
        methods.push_back("/" + m->service()->full_name() + "/" + m->name() + " " + Kind(m));
      }
    }
    EXPECT_EQ(imports, want.imports);
    EXPECT_EQ(messages, want.messages);
    EXPECT_EQ(enums, want.enums);
    EXPECT_EQ(methods, want.methods);
  }
}

// Looks up a field by the message's full name and the field name; returns null if either is
// unknown, so the caller's ASSERT_NE fails cleanly instead of dereferencing.
const pb::FieldDescriptor* Field(const std::string& message, const std::string& field) {
  const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(message);
  return d ? d->FindFieldByName(field) : nullptr;
}

// Pins field numbers, JSON names and oneof membership for fields where these do not follow from
// the field's name or position.
TEST(Schemas, NumbersAndNamesThatDifferFromTheObvious) {
  struct Case {
    std::string message, field;
    int number;
    // json is the expected json_name; oneof is the containing oneof's name, empty for none.
    std::string json, oneof;
  } cases[] = {
      {"tunnel.ExecutionMsg", "ExecutionBeginning", 100, "ExecutionBeginning", "Msg"},
      {"tunnel.ExecutionMsg", "executionCompleted", 130, "executionCompleted", "Msg"},
      {"tunnelmanager.ExecutionRequest", "certificate", 2, "certificate", ""},
      {"tunnelmanager.ExecutionRequest", "script", 5, "script", ""},
      {"gateway.DMStreamInit", "offlineGroupId", 2, "offlineGroupId", ""},
      {"gateway.DMStreamRequest", "data", 20, "data", "resp"},
      {"gateway.DMStreamResponse", "data", 10, "data", "resp"},
      {"gateway.DMStreamRequest", "hostKey", 30, "hostKey", "resp"},
      {"gateway.DMStreamResponse", "hostKey", 20, "hostKey", "resp"},
      {"gateway.SSHStreamResponse", "bannerText", 30, "bannerText", "resp"},
      {"gateway.RDPStreamRequest", "verify_target_x509_response", 40, "verifyTargetX509Response", "resp"},
      {"gateway.RDPStreamResponse", "verify_target_x509_request", 40, "verifyTargetX509Request", "resp"},
      {"gateway.RDPStreamResponse", "launch_rdp_client", 50, "launchRdpClient", "resp"},
      {"gateway.VerifyTargetX509Request", "id", 2, "id", ""},
      {"gateway.HostKeyVerificationRequest", "id", 1, "id", ""},
      {"connection_log.Frames", "previous_block_sha512_256", 2, "previousBlockSha512256", ""},
      {"connection_log.Frame", "end_of_transmission", 202, "endOfTransmission", "payload"},
      {"connection_log.ConnectionMetadata", "rdp_connection_info", 500, "rdpConnectionInfo", "connection_info"},
      {"connection_log.ConnectionMetadata", "protocol", 11, "protocol", ""},
      {"connection_log.InitConnectionRequest", "rdp_connection_info", 300, "rdpConnectionInfo",
       "connection_info"},
      {"connection_log.LogRequest", "newChannelReplyAccept", 205, "newChannelReplyAccept", "resp"},
      {"connection_log.LogRequest", "rdpStream", 207, "rdpStream", "resp"},
      {"gwmanager.StreamResponse", "open_listener", 101, "openListener", "resp"},
      {"gwmanager.DeactivateDMRequest", "client_dm_certificate", 2, "clientDmCertificate", ""},
      {"gwmanager.ActivateDMRequest", "activationPrivateKey", 2, "activationPrivateKey", ""},
      {"helper.UIActionResponse", "showARPending_req", 3, "showARPendingReq", "oneof_action"},
      {"helper.UIActionResponse", "id", 100, "id", ""},
      {"helper.UIActionRequest", "confirmWithWarning_resp", 4, "confirmWithWarningResp", "oneof_action"},
      {"helper.UIActionRequest", "start", 2, "start", "oneof_action"},
      {"helper.AddAccountResponse", "update", 3, "update", "status_oneof"},
      {"helper.ModalErrorPayload", "ErrorDetail", 4, "ErrorDetail", ""},
      {"helper.OpenDashboardRequest", "AccountId", 1, "AccountId", ""},
      {"odstore.UserState", "ExpiresAt", 2, "ExpiresAt", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + "." + c.field);
    const pb::FieldDescriptor* f = Field(c.message, c.field);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->number(), c.number);
    // Protobuf derives json_name by dropping underscores and uppercasing the next letter. So
    // verify_target_x509_response gives verifyTargetX509Response, previous_block_sha512_256 gives
    // previousBlockSha512256, and names already in camel case pass through unchanged.
    EXPECT_EQ(f->json_name(), c.json);
    // real_containing_oneof ignores the synthetic oneof of a proto3 optional field, so such a
    // field compares as being in no oneof.
    EXPECT_EQ(f->real_containing_oneof() ? f->real_containing_oneof()->name() : "", c.oneof);
  }
  // Reserved numbers, and numbers left free without being reserved.
  const auto* pool = pb::DescriptorPool::generated_pool();
  const pb::Descriptor* rdp = pool->FindMessageTypeByName("gateway.RDPStreamResponse");
  // RDPStreamResponse reserves 3 in its single reserved range, and 4 is left free without being
  // reserved.
  EXPECT_TRUE(rdp->IsReservedNumber(3));
  EXPECT_EQ(rdp->reserved_range_count(), 1);
  EXPECT_FALSE(rdp->IsReservedNumber(4));
  // Number 1 of UserAccessMethodResponse is reserved.
  EXPECT_TRUE(pool->FindMessageTypeByName("helper.UserAccessMethodResponse")->IsReservedNumber(1));
  // DMStreamInit has no field 1 yet does not reserve it, so nothing stops a new field from taking
  // that number.
  EXPECT_EQ(pool->FindMessageTypeByName("gateway.DMStreamInit")->FindFieldByNumber(1), nullptr);
  EXPECT_FALSE(pool->FindMessageTypeByName("gateway.DMStreamInit")->IsReservedNumber(1));
  // LogRequest has no field 202, although its oneof members sit around that range.
  EXPECT_EQ(pool->FindMessageTypeByName("connection_log.LogRequest")->FindFieldByNumber(202), nullptr);
  // The one nested enum.
  const pb::EnumDescriptor* ct = pool->FindEnumTypeByName("gateway.SSHStreamInit.ConnectionType");
  ASSERT_NE(ct, nullptr);
  EXPECT_EQ(ct->FindValueByName("Forward")->number(), 2);
}

// Compares each enum's full value list, names with numbers in declaration order, so a renumbered,
// renamed, added or reordered value fails.
TEST(Schemas, EnumTables) {
  struct Case {
    std::string name;
    // Pairs of value name and number, in declaration order.
    std::vector<std::pair<std::string, int>> values;
  } cases[] = {
      {"helper.WatchEventType",
       {{"WET_MODAL_ERROR", 0}, {"WET_ACCOUNTS_UPDATE", 100}, {"WET_TASKS_UPDATE", 200},
        {"WET_OPEN_BROWSER", 300}, {"WET_OPEN_TERMINAL", 301}}},
      {"helper.TerminalApp",
       {{"TA_NO_PREFERENCE", 0}, {"TA_MAC_ITERM_APP", 100}, {"TA_MAC_TERMINAL_APP", 101},
        {"TA_WINDOWS_POWERSHELL", 200}, {"TA_WINDOWS_CMD", 201}, {"TA_UNIX_GNOME_TERMINAL", 300},
        {"TA_UNIX_XTERM_EMULATOR", 301}, {"TA_UNIX_KONSOLE", 302}}},
      {"helper.AddAccountStatus",
       {{"AA_GATHER_DEVICE_INFO", 0}, {"AA_CONTACT_PLATFORM", 1}, {"AA_BROWSER_WAIT", 2}, {"AA_SAVING", 3},
        {"AA_COMPLETED", 4}}},
      {"connection_log.RDPType", {{"AD_JOINED", 0}, {"AD_SMARTCARD", 1}, {"BROKERED", 2}, {"UNSUPPORTED", 3}}},
      {"connection_log.Direction", {{"INCOMING", 0}, {"OUTGOING", 1}}},
      {"tunnelmanager.PasswordEncryptType", {{"AEAD_AES_128_CBC_HMAC_SHA_256", 0}, {"EMPTY", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pb::EnumDescriptor* e = pb::DescriptorPool::generated_pool()->FindEnumTypeByName(c.name);
    ASSERT_NE(e, nullptr);
    std::vector<std::pair<std::string, int>> got;
    for (int i = 0; i < e->value_count(); ++i) got.emplace_back(e->value(i)->name(), e->value(i)->number());
    EXPECT_EQ(got, c.values);
  }
}

}  // namespace
}  // namespace kx::svc
