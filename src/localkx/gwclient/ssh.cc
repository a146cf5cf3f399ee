// SSH and disconnected-mode streams, and the offline-group calls.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/errorf.h"
#include "base/json.h"
#include "lib/log/logger.h"
#include "localkx/gwclient/client_impl.h"
#include "svc/grpc_status.h"

namespace kx::localkx::gwclient {

// Sentinel that ConnectSSH hands to checkVaultedPassword when a vaulted password is required. The
// transport test matches it with Is after the transport has wrapped it, so its identity must
// survive Wrapf.
const Error ErrNoGatewayVaultedSSHPasswordSupport = Error::Sentinel(
    "This connection requires a gateway, but the selected gateway does not support vaulted SSH password logins. "
    "Please contact your Ruvo Lumora administrator for support in upgrading the Ruvo Lumora gateway software.");

namespace {

// Logged by both adapters' Recv when a response is neither data nor a control message they know.
// The loop then keeps reading instead of failing.
constexpr const char* kUnknownMessage = "Received unknown message type. You may need to update your client";

// The data half of a gateway stream; each kind adds how it receives.
template <typename Req, typename Resp>
class dataStreamAdapter : public streamClient {
 public:
  // The stream is built from the given context but not started. Callers must Start it through
  // call() before any Send, as ConnectSSH and ConnectOffline do.
  explicit dataStreamAdapter(const Context& ctx) : s_(ctx) {}
  // Exposes the raw stream so the connect methods can start it and send their init message, which
  // is not a data frame.
  grpcStream<Req, Resp>& call() { return s_; }

  Result<void> CloseSend() override { return s_.CloseSendMsg(); }
  Result<void> CloseSendNoWait() override { return s_.CloseSendMsg(false); }
  // Each write becomes exactly one request whose data field holds a copy of the bytes. Nothing is
  // split or buffered here, so the caller's chunk size is the message size.
  Result<void> Send(std::string_view data) override {
    Req req;
    req.mutable_data()->set_data(std::string(data));
    return s_.SendMsg(req);
  }
  void Cancel() override { s_.Cancel(); }
  void Drain() override { s_.Drain(); }

 protected:
  grpcStream<Req, Resp> s_;
};

class sshStreamClientAdapter final : public dataStreamAdapter<gateway::SSHStreamRequest, gateway::SSHStreamResponse> {
 public:
  sshStreamClientAdapter(const Context& ctx, std::function<Result<void>(const std::string&)> banner)
      : dataStreamAdapter(ctx), banner_callback_(std::move(banner)) {}

  // Loops until a data message arrives, so one Recv may consume several responses; banner and
  // unknown messages never reach the caller. A receive error ends the loop and is returned
  // unchanged.
  Result<std::string> Recv() override {
    for (;;) {
      KX_ASSIGN_OR_RETURN(auto resp, s_.RecvMsg());
      switch (resp.resp_case()) {
        case gateway::SSHStreamResponse::kData:
          return std::move(*resp.mutable_data()->mutable_data());
        case gateway::SSHStreamResponse::kBannerText:
          // With no callback, banners are dropped silently. A failing callback is only logged, so
          // a display error never ends the session.
          if (banner_callback_) {
            if (auto r = banner_callback_(resp.bannertext().banner()); !r) {
              log::WithField("error", r.error().Message()).Debug("Error displaying banner");
            }
          }
          // This break leaves only the switch; the for loop goes on to read the next message.
          break;
        default:
          log::Debug(kUnknownMessage);
      }
    }
  }

 private:
  std::function<Result<void>(const std::string&)> banner_callback_;
};

using HostKeyCallback =
    std::function<Result<void>(const std::string&, const std::string&, const ssh::PublicKey&)>;

// The gateway may ask mid-stream whether a host key is acceptable. This adapter answers on the
// same stream before it reads on.
class dmStreamClientAdapter final : public dataStreamAdapter<gateway::DMStreamRequest, gateway::DMStreamResponse> {
 public:
  dmStreamClientAdapter(const Context& ctx, HostKeyCallback cb)
      : dataStreamAdapter(ctx), host_key_callback_(std::move(cb)) {}

  Result<std::string> Recv() override {
    for (;;) {
      KX_ASSIGN_OR_RETURN(auto resp, s_.RecvMsg());
      switch (resp.resp_case()) {
        case gateway::DMStreamResponse::kData:
          return std::move(*resp.mutable_data()->mutable_data());
        // An answer is sent for every host-key question, even when the key blob does not parse. In
        // that case accepted stays false, so an unparsable key is refused rather than left
        // unanswered.
        case gateway::DMStreamResponse::kHostKey: {
          const auto& hk = resp.hostkey();
          bool accepted = false;
          auto key = ssh::PublicKey::FromBlob(hk.hostkey());
          if (!key) {
            log::WithFields({{"key", hk.hostkey()}, {"error", key.error().Message()}})
                .Debug("Error parsing host key from gateway");
          } else {
            // Any success from the callback counts as acceptance. Its error is only logged; the
            // refusal reaches the gateway as accepted=false.
            auto r = host_key_callback_(hk.hostname(), hk.address(), *key);
            if (!r) log::WithField("error", r.error().Message()).Debug("Host Key rejected");
            accepted = r.has_value();
          }
          gateway::DMStreamRequest ans;
          // The answer carries the question's id so the gateway can pair the two.
          ans.mutable_hostkey()->set_id(hk.id());
          ans.mutable_hostkey()->set_accepted(accepted);
          // Failing to send the answer ends Recv with the wrapped error, unlike the parse and
          // callback failures above, which only log.
          if (auto r = s_.SendMsg(ans); !r) {
            return Wrapf(r.error(), "Error sending host key response to gateway");
          }
          break;
        }
        default:
          log::Debug(kUnknownMessage);
      }
    }
  }

 private:
  HostKeyCallback host_key_callback_;
};

// The JSON form with one space per nesting level.
Result<std::string> IndentedJSON(const client::sdk::ConnectionInfo& info) {
  // Marshals to compact JSON, then reparses into an ordered json so the key order from MarshalJSON
  // survives the re-dump.
  KX_ASSIGN_OR_RETURN(std::string compact, info.MarshalJSON());
  auto j = ParseOrderedJSONOrDiscarded(compact);
  // A parse failure yields a discarded value instead of throwing, hence the is_discarded check.
  if (j.is_discarded()) return Error("connection info is not JSON");
  // Indent 1 with a space, ensure_ascii false so non-ASCII text stays UTF-8, and invalid UTF-8 is
  // replaced instead of throwing. For example, {"a":{"b":1}} puts "a" one space in and "b" two
  // spaces in.
  return j.dump(1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

// Order: prologue, then the vaulted-password capability check when asked for, then stream creation
// and setStream, then the mode switch and the init message.
Result<void> gatewayClient::ConnectSSH(const Context& ctx, std::string_view encryptedHops,
                                       bool vaultedPasswordRequired) {
  KX_TRY(prologue(ctx));
  if (vaultedPasswordRequired) KX_TRY(checkVaultedPassword(false, ErrNoGatewayVaultedSSHPasswordSupport));
  auto conn = connection();
  // The stream is tied to connectionContext() rather than to the ctx passed in.
  auto adapter = std::make_shared<sshStreamClientAdapter>(connectionContext(), callbacks.Banner);
  auto stub = gateway::SSH::NewStub(conn->channel());
  adapter->call().Start(stub->Stream(adapter->call().context()));
  setStream(adapter);

  // ConnectionMode picks the init type: "ssh", "tcp" and "forward" map to their own types.
  // "command" is refused with its own message, and any other value asks the user to upgrade.
  gateway::SSHStreamInit::ConnectionType type;
  if (ConnectionMode == "ssh") {
    type = gateway::SSHStreamInit::SSH;
  } else if (ConnectionMode == "tcp") {
    type = gateway::SSHStreamInit::TCP;
  } else if (ConnectionMode == "forward") {
    type = gateway::SSHStreamInit::Forward;
  } else if (ConnectionMode == "command") {
    return Error("Gateway client is in command mode, but is attempting to make an SSH connection");
  } else {
    return Errorf("unrecognized gateway connection type '{}'. you may have to upgrade your client.", ConnectionMode);
  }
  gateway::SSHStreamRequest req;
  auto* init = req.mutable_init();
  // The hops string goes into the init request unchanged, and protocolVersion tells the gateway
  // which protocol this client speaks.
  init->set_req(std::string(encryptedHops));
  init->set_connectiontype(type);
  init->set_version(protocolVersion);
  // On a send failure, the stream's status is wrapped rather than the send result, and the
  // connection is cancelled before returning.
  if (auto r = adapter->call().SendMsg(req); !r) {
    Error st = adapter->call().Status();
    cancelConnection();
    return Wrapf(st, "Gateway client error in SSHStreamInit");
  }
  return Ok();
}

// Same shape as ConnectSSH, but on the disconnected-mode service with no vaulted check and no mode
// switch. The first message carries the group id and the connection info as indented JSON.
Result<void> gatewayClient::ConnectOffline(const Context& ctx, const std::string& offlineGroupId,
                                           const client::sdk::ConnectionInfo& connectionInfo) {
  KX_TRY(prologue(ctx));
  auto conn = connection();
  auto adapter = std::make_shared<dmStreamClientAdapter>(
      connectionContext(), [this](const std::string& h, const std::string& a, const ssh::PublicKey& k) {
        return validateSSHHostKeyForOffline(h, a, k);
      });
  auto stub = gateway::DisconnectedModeSSH::NewStub(conn->channel());
  // Opening a stream cannot fail here: gRPC opens it lazily and reports any
  // failure on the first send, so "Gateway client connect error" has no branch.
  adapter->call().Start(stub->DMStream(adapter->call().context()));
  setStream(adapter);

  auto json = IndentedJSON(connectionInfo);
  if (!json) return Wrapf(json.error(), "Error serializing connection info");
  gateway::DMStreamRequest req;
  req.mutable_dminit()->set_offlinegroupid(offlineGroupId);
  req.mutable_dminit()->set_connectioninfo(*json);
  if (auto r = adapter->call().SendMsg(req); !r) {
    // A failed send always means the stream has ended, and its status says
    // why: gRPC has no other send failure, so "Gateway client error in
    // ConnectOffline" has no branch.
    return Wrapf(adapter->call().Status(), "Error connecting");
  }
  return Ok();
}

// A caller-supplied DMHostKey callback takes precedence; otherwise defaultSshHostKeyCallback
// decides.
Result<void> gatewayClient::validateSSHHostKeyForOffline(const std::string& host, const std::string& addr,
                                                         const ssh::PublicKey& key) {
  if (callbacks.DMHostKey) return callbacks.DMHostKey(host, addr, key);
  return defaultSshHostKeyCallback(host, addr, key);
}

namespace {

// A unary call on a connection of its own, closed after the call.
template <class Call>
Result<void> OneShot(gatewayClient& c, const Context& ctx, Call call) {
  // Dials a fresh connection to DestinationURL with the client's TLS config instead of using
  // connection(), so these calls do not need an open stream.
  auto conn = gatewayConnection::Dial(ctx, c.DestinationURL, c.tlsConfig);
  if (!conn) {
    // A dial failure also cancels the client's main connection before the error is returned.
    c.cancelConnection();
    return conn.error();
  }
  grpc::ClientContext gctx;
  // Cancelling ctx cancels the in-flight RPC through gctx. The registration is reset right after
  // the call, so the callback cannot reach gctx once it leaves scope.
  auto reg = ctx.OnDone([&gctx] { gctx.TryCancel(); });
  grpc::Status st = call((*conn)->channel(), gctx);
  reg.Reset();
  (*conn)->Close();
  // The gRPC status is converted to the library's error form. Neither caller reads the response
  // body.
  if (!st.ok()) return svc::FromGrpcStatus(st);
  return Ok();
}

}  // namespace

// The activation secret goes in the request's activationprivatekey field. Only the call's status
// matters; the response is discarded.
Result<void> gatewayClient::ActivateOfflineGroup(const Context& ctx, const std::string& offlineGroupId,
                                                 std::string_view activationSecret) {
  return OneShot(*this, ctx, [&](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext& gctx) {
    gateway::ActivateDMRequest req;
    req.set_offlinegroupid(offlineGroupId);
    req.set_activationprivatekey(std::string(activationSecret));
    gateway::ActivateDMResponse resp;
    return gateway::DisconnectedModeSSH::NewStub(ch)->ActivateDm(&gctx, req, &resp);
  });
}

// Same as activation, but the request carries only the group id.
Result<void> gatewayClient::DeactivateOfflineGroup(const Context& ctx, const std::string& offlineGroupId) {
  return OneShot(*this, ctx, [&](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext& gctx) {
    gateway::DeactivateDMRequest req;
    req.set_offlinegroupid(offlineGroupId);
    gateway::DeactivateDMResponse resp;
    return gateway::DisconnectedModeSSH::NewStub(ch)->DeactivateDm(&gctx, req, &resp);
  });
}

}  // namespace kx::localkx::gwclient
