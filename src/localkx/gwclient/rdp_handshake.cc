/*
 * Runs the gateway's RDP handshake and, once it is over, reads RDP bytes while answering the
 * gateway's certificate questions. handleRDPHandshake starts a reader thread that receives
 * responses and passes them one at a time through messageSlot to the handshake loop. That loop
 * sends the init message, answers each identity request with credentials from the console, and
 * finishes on the launch message. The reader stops after offering the launch message or a receive
 * error, so later data stays on the stream for recvRDPData. On any failed return the stream is
 * cancelled before the reader is joined, which unblocks a receive it still has pending.
 */
#include "base/mutex.h"
#include "localkx/gwclient/rdp_stream.h"

#include <optional>

#include "base/cleanup.h"
#include "base/eof.h"
#include "base/text.h"
#include "base/threads.h"
#include "certcodec/certcodec.h"
#include "localkx/gwclient/rdp_targetpins.h"
#include "svc/gateway/gateway.pb.h"

namespace kx::localkx::gwclient {

namespace typed = log::typed;

namespace {

// Only the message kind and a size or id go into the log, so certificates and RDP bytes never
// appear there.
std::string msgText(const gateway::RDPStreamResponse& m) {
  // Certificates and data are long; the kind is what the log needs.
  switch (m.resp_case()) {
    case gateway::RDPStreamResponse::kData: return "data{" + std::to_string(m.data().data().size()) + " bytes}";
    case gateway::RDPStreamResponse::kReq: return "req{" + std::to_string(m.req().adidentities_size()) + " identities}";
    case gateway::RDPStreamResponse::kVerifyTargetX509Request:
      return "verify_target_x509_request{id " + std::to_string(m.verify_target_x509_request().id()) + "}";
    case gateway::RDPStreamResponse::kLaunchRdpClient: return "launch_rdp_client";
    default: return "{}";
  }
}

// One received response, or the failure to receive one.
struct gatewayMessage {
  // The reader sets exactly one of the two.
  std::optional<gateway::RDPStreamResponse> msg;
  std::optional<Error> err;
};

// The one-slot hand-over between the reader and the handshake.
class messageSlot {
 public:
  // Waits for room; false when the context ended first.
  bool Offer(const Context& ctx, gatewayMessage m) {
    // The callback takes the lock before signalling, so an ending context cannot signal between
    // the predicate check and the sleep and be missed.
    DoneRegistration wake = ctx.OnDone([this] {
      MutexLock l(mu_);
      cv_.SignalAll();
    });
    MutexLock l(mu_);
    cv_.Wait(mu_, [&] {
      mu_.AssertHeld();
      return !slot_ || ctx.Done();
    });
    // The slot is still full only when the context ended first; if the context ended but there was
    // room, the message is still placed and true is returned.
    if (slot_) return false;
    slot_ = std::move(m);
    cv_.SignalAll();
    return true;
  }
  void Close() {
    MutexLock l(mu_);
    closed_ = true;
    cv_.SignalAll();
  }
  // A message; none when closed and empty; the context's error first.
  Result<std::optional<gatewayMessage>> Take(const Context& ctx) {
    DoneRegistration wake = ctx.OnDone([this] {
      MutexLock l(mu_);
      cv_.SignalAll();
    });
    MutexLock l(mu_);
    cv_.Wait(mu_, [&] {
      mu_.AssertHeld();
      return slot_ || closed_ || ctx.Done();
    });
    // The context's error wins even over a waiting message, so a timed-out handshake fails instead
    // of handling a late response.
    if (ctx.Done()) return *ctx.Err();
    if (slot_) {
      // Moving out and resetting empties the slot, and the signal lets a waiting Offer place the
      // next message.
      std::optional<gatewayMessage> m = std::move(slot_);
      slot_.reset();
      cv_.SignalAll();
      return m;
    }
    return std::optional<gatewayMessage>();
  }

 private:
  Mutex mu_;
  CondVar cv_;
  std::optional<gatewayMessage> slot_;
  bool closed_ = false;
};

}  // namespace

// The console's answer is awaited under `ctx`, so the handshake deadline also ends a prompt nobody
// answers.
Result<std::pair<std::string, std::string>> requestADCredentials(const Context& ctx, interaction::Activities& user,
                                                                 const std::vector<std::string>& identities) {
  KX_ASSIGN_OR_RETURN(std::optional<interaction::ADCredentials> got,
                      user.RequestActiveDirectoryCredentials(ctx, identities).Wait(ctx));
  // An answer closed without a value becomes ErrChannelClosed; an answer carrying its own error
  // returns that error.
  if (!got) return interaction::ErrChannelClosed;
  if (got->Err) return *got->Err;
  return std::make_pair(got->Username, got->Password);
}

Result<RDPHandshakeResult> handleRDPHandshake(const Context& ctx, RDPStreamIO& s, const std::string& encryptedHops,
                                              interaction::Activities& user, const typed::Logger& l) {
  messageSlot slot;
  ThreadGroup reader;
  // The reader ignores its thread context and offers under the handshake's `ctx`, so it gives up
  // once the handshake times out.
  reader.Go([&](const Context&) {
    while (true) {
      gateway::RDPStreamResponse resp;
      Result<void> r = s.Recv(&resp);
      gatewayMessage m;
      bool launch = false;
      if (r) {
        // Checked before the response is moved into `m`.
        launch = resp.resp_case() == gateway::RDPStreamResponse::kLaunchRdpClient;
        m.msg = std::move(resp);
      } else {
        m.err = r.error();
      }
      // Stops after a failed hand-over, after delivering a receive error, or after the launch
      // message, which is the last response the handshake reads.
      if (!slot.Offer(ctx, std::move(m)) || !r || launch) break;
    }
    l.Debug("done receiving messages from rdp handshake");
    slot.Close();
  });
  bool ok = false;
  // Runs on every return; on success the reader has already stopped after the launch message, so
  // the join needs no Cancel.
  Cleanup join([&] {
    // A failed handshake ends the stream, which ends the reader's receive.
    if (!ok) s.Cancel();
    reader.Join();
  });

  // The encrypted hops go up before any response is read.
  gateway::RDPStreamRequest init;
  init.mutable_init()->set_encryptedhops(encryptedHops);
  KX_TRY(s.Send(init));
  RDPHandshakeResult result;
  while (true) {
    KX_ASSIGN_OR_RETURN(std::optional<gatewayMessage> m, slot.Take(ctx));
    // The reader closed the slot with nothing left in it.
    if (!m) return ErrMessageReceiveFailed;
    if (m->err) return *m->err;
    const gateway::RDPStreamResponse& msg = *m->msg;
    l.Debug("going to handle message", {typed::String("msg", msgText(msg))});
    // An identity request may come more than once; each round prompts again and sends its own
    // answer, and the result keeps the last one.
    if (msg.resp_case() == gateway::RDPStreamResponse::kReq) {
      std::vector<std::string> ids(msg.req().adidentities().begin(), msg.req().adidentities().end());
      // An empty identity list fails the handshake without prompting.
      if (ids.empty()) return ErrUserHasNoADIdentities;
      KX_ASSIGN_OR_RETURN(auto creds, requestADCredentials(ctx, user, ids));
      result.Username = creds.first;
      result.Password = creds.second;
      gateway::RDPStreamRequest answer;
      answer.mutable_creds()->set_adidentity(result.Username);
      answer.mutable_creds()->set_password(result.Password);
      if (auto r = s.Send(answer); !r) return r.error().Embed("gateway client connection error: " + r.error().Message());
      result.PromptedCreds = true;
      continue;
    }
    // The launch message ends the handshake, and its certificate must parse for the handshake to
    // succeed.
    if (msg.resp_case() == gateway::RDPStreamResponse::kLaunchRdpClient) {
      auto cert = certcodec::UnmarshalX509Certificate(msg.launch_rdp_client().pemencodedcertificate());
      if (!cert) {
        return cert.error().Embed("could not digest public certificate given by gateway: " + cert.error().Message());
      }
      result.PublicCert = *cert;
      // Set just before the only successful return, so the cleanup skips Cancel only here.
      ok = true;
      return result;
    }
    // Data and certificate requests that arrive during the handshake get no answer and are
    // skipped.
    l.Debug("Ignoring unknown message from gateway", {typed::String("msg", msgText(msg))});
  }
}

Error handshakeError(const Error& e) {
  // A passed deadline replaces the cause's text with a fixed message, while Embed keeps the
  // error's identity so callers can still test for kErrDeadlineExceeded.
  if (e.Is(kErrDeadlineExceeded)) return e.Embed("Request for user credentials timed out");
  return e.Embed("RDP handshake failed: " + e.Message());
}

bool verifyRdpTargetX509Callback(const ossl::Cert& cert, const typed::Logger& l) {
  l.Debug(DescribeRDPServerCertificate(Summarize(cert)));
  return true;
}

// Loops until a data chunk arrives; a receive error, an unparsable certificate or a failed answer
// ends the call with an error instead.
Result<std::string> recvRDPData(RDPStreamIO& io, const TargetCertJudge& judge, const typed::Logger& l) {
  while (true) {
    gateway::RDPStreamResponse resp;
    KX_TRY(io.Recv(&resp));
    switch (resp.resp_case()) {
      case gateway::RDPStreamResponse::kData:
        return std::move(*resp.mutable_data()->mutable_data());
      case gateway::RDPStreamResponse::kVerifyTargetX509Request: {
        const auto& v = resp.verify_target_x509_request();
        auto cert = certcodec::UnmarshalX509Certificate(v.pemencodedcertificate());
        if (!cert) {
          l.Debug("Error parsing certificate from gateway",
                  {typed::String("pem", v.pemencodedcertificate()), typed::Err(cert.error())});
          return cert.error().Embed("error parsing certificate from gateway: " + cert.error().Message());
        }
        // Without a judge, every certificate is logged and accepted.
        bool trusted = judge ? judge(*cert) : verifyRdpTargetX509Callback(*cert, l);
        if (!trusted) l.Info("Host Key rejected", {typed::Err(Error("target certificate not trusted"))});
        gateway::RDPStreamRequest answer;
        answer.mutable_verify_target_x509_response()->set_trusted(trusted);
        // The request's id goes back with the verdict.
        answer.mutable_verify_target_x509_response()->set_id(v.id());
        if (auto r = io.Send(answer); !r) {
          return r.error().Embed("error sending certificate verification response to gateway: " +
                                 r.error().Message());
        }
        // Leaves the switch, not the loop, so reading goes on until data arrives.
        break;
      }
      default:
        // Unknown kinds, a late launch message included, are logged and skipped.
        l.Debug("unknown RDPStreamResponse message received", {typed::String("msg", msgText(resp))});
        l.Info("Received unknown message type. You may need to update your client");
    }
  }
}

}  // namespace kx::localkx::gwclient
