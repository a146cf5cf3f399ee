/*
 * Records the SSH traffic seen by the proxy command: requests, replies, channel opens with their
 * answers, and channel I/O each become a connection_log LogRequest. Records pass through a
 * RecordQueue to a consumer thread that writes them to a stream. NewRequestObserver starts that
 * thread, which writes the consumer's header and then consumes until the observer's context ends.
 * Each hand-off blocks until the consumer takes the record or the context ends, and in the latter
 * case the caller gets ErrClosedObserver. The serializing consumer writes a binary log of
 * length-prefixed records, the printing one a text dump, NullRequestObserver accepts everything
 * and records nothing, and the channel wrappers report each chunk of data around the channel
 * calls.
 */
#include "localkx/proxycommand/observer.h"

#include <atomic>


#include <fmt/format.h>

#include "base/mutex.h"
#include "base/threads.h"
#include "lib/ssh/conn.h"
#include "svc/connection_log/connection_log.pb.h"
#include "svc/proto.h"

namespace kx::localkx::proxycommand {

const Error ErrClosedObserver =
    Error::Sentinel("RequestObserver: attempted to observe with closed RequestObserver");

RequestInfo::RequestInfo(const ssh::Request& r) : type(r.type), want_reply(r.want_reply), payload(r.payload) {}
ChannelOpenInfo::ChannelOpenInfo(const ssh::NewChannel& c) : type(c.ChannelType()), extra(c.ExtraData()) {}

// A rendezvous with no buffer: the record sits in an Offer on this stack frame and only its
// address is queued. The sender waits until a receiver marks the Offer taken or ctx ends.
bool RecordQueue::Send(const Context& ctx, LogRecord r) {
  Offer o{std::move(r)};
  // The condition is otherwise signalled only by Send and Receive, so ctx ending must wake the
  // waiters as well; reg is held for the whole wait.
  auto reg = ctx.OnDone([this] {
    MutexLock l(mu_);
    cv_.SignalAll();
  });
  MutexLock l(mu_);
  offers_.push_back(&o);
  // Wakes a Receive that is waiting for offers.
  cv_.SignalAll();
  cv_.Wait(mu_, [&] {
    mu_.AssertHeld();
    return o.taken || ctx.Done();
  });
  // taken is checked first: if the record was taken just as ctx ended, it was delivered and counts
  // as sent.
  if (o.taken) return true;
  // The Offer lives on this frame, so it must leave the queue before returning, or a later Receive
  // would read freed memory.
  std::erase(offers_, &o);
  return false;
}

// Cancellation wins even over queued offers. In this file both sides use the observer's context,
// so after Close every waiting Send withdraws its record and returns false.
std::optional<LogRecord> RecordQueue::Receive(const Context& ctx) {
  auto reg = ctx.OnDone([this] {
    MutexLock l(mu_);
    cv_.SignalAll();
  });
  MutexLock l(mu_);
  cv_.Wait(mu_, [&] {
    mu_.AssertHeld();
    return !offers_.empty() || ctx.Done();
  });
  if (ctx.Done()) return std::nullopt;
  Offer* o = offers_.front();
  offers_.pop_front();
  // The record is moved into the return value while the lock is still held. The sender, woken
  // here, cannot return and free its Offer before that move is complete.
  o->taken = true;
  cv_.SignalAll();
  return std::move(o->r);
}

namespace {

using connection_log::LogRequest;

// ---- null observer ----

class noopNewChannelReplier final : public NewChannelReplyObserver {
 public:
  Result<void> Accept(int64_t) override { return Ok(); }
  Result<void> Reject(uint32_t, std::string_view) override { return Ok(); }
};

Result<void> noopReplyObserver(bool, std::string_view) { return Ok(); }

class nullRequestObserver final : public RequestObserver {
 public:
  Result<ReplyObserver> ChannelRequest(int64_t, const RequestInfo&) override { return ReplyObserver(noopReplyObserver); }
  void Close() override {}
  void CloseAndWait() override {}
  Context Done() override { return c_; }
  std::optional<Error> Err() override { return std::nullopt; }
  Result<ReplyObserver> GlobalRequest(const RequestInfo&) override { return ReplyObserver(noopReplyObserver); }
  Result<void> Io(Direction, int64_t, std::span<const uint8_t>) override { return Ok(); }
  Result<std::shared_ptr<NewChannelReplyObserver>> NewChannel(const ChannelOpenInfo&) override {
    return std::shared_ptr<NewChannelReplyObserver>(std::make_shared<noopNewChannelReplier>());
  }

 private:
  // Background never ends, so Done on the null observer never signals.
  Context c_ = Context::Background();  // never ends
};

// ---- logging observer ----

// What the observer and its consumer task share.
struct observerState {
  RecordQueue logs;
  Mutex errMtx;
  // Written only by the consumer thread, once, when WriteHeader or Consume fails.
  std::optional<Error> err KX_GUARDED_BY(errMtx);
  Context ctx;
  CancelFunc closeFn;

  // Any failed hand-off, whatever ended the context, is reported as ErrClosedObserver.
  Result<void> Hand(LogRecord r) {
    if (!logs.Send(ctx, std::move(r))) return ErrClosedObserver;
    return Ok();
  }
};

class newChannelReplier final : public NewChannelReplyObserver {
 public:
  // id matches the NewChannel record this reply answers.
  newChannelReplier(std::shared_ptr<observerState> s, uint64_t id) : s_(std::move(s)), id_(id) {}
  Result<void> Accept(int64_t chanId) override {
    auto r = std::make_shared<LogRequest>();
    auto* a = r->mutable_newchannelreplyaccept();
    a->set_id(id_);
    a->set_chanid(chanId);
    return s_->Hand(std::move(r));
  }
  Result<void> Reject(uint32_t reason, std::string_view message) override {
    auto r = std::make_shared<LogRequest>();
    auto* j = r->mutable_newchannelreplyreject();
    j->set_id(id_);
    j->set_reason(reason);
    j->set_message(std::string(message));
    return s_->Hand(std::move(r));
  }

 private:
  std::shared_ptr<observerState> s_;
  uint64_t id_;
};

class logRequestRequestObserver final : public RequestObserver {
 public:
  logRequestRequestObserver(const Context& ctx, std::shared_ptr<RequestConsumer> consumer)
      : s_(std::make_shared<observerState>()) {
    // The consumer runs on a cancellable child of ctx, so Close can stop it without touching the
    // caller's context.
    auto [c, cancel] = WithCancel(ctx);
    s_->ctx = c;
    s_->closeFn = cancel;
    consumer_.Go([s = s_, consumer = std::move(consumer)](const Context&) {
      auto h = consumer->WriteHeader();
      if (!h) {
        MutexLock l(s->errMtx);
        s->err = h.error();
      } else if (auto c = consumer->Consume(s->ctx, s->logs); !c) {
        MutexLock l(s->errMtx);
        s->err = c.error();
      }
      // Cancelling when the consumer stops unblocks every producer waiting in Send, which then
      // gets ErrClosedObserver.
      s->closeFn();
    });
  }
  // The consumer thread is joined here, but the shared state it holds may outlive the observer.
  ~logRequestRequestObserver() override { CloseAndWait(); }

  Result<ReplyObserver> ChannelRequest(int64_t chanId, const RequestInfo& req) override {
    return request(false, chanId, req);
  }
  Result<ReplyObserver> GlobalRequest(const RequestInfo& req) override { return request(true, 0, req); }
  void Close() override { s_->closeFn(); }
  void CloseAndWait() override {
    s_->closeFn();
    consumer_.Join();
  }
  Context Done() override { return s_->ctx; }
  std::optional<Error> Err() override {
    MutexLock l(s_->errMtx);
    return s_->err;
  }
  Result<void> Io(Direction direction, int64_t channelId, std::span<const uint8_t> data) override {
    auto r = std::make_shared<LogRequest>();
    auto* io = r->mutable_io();
    io->set_channelid(channelId);
    // The direction's numeric value is carried over unchanged into the proto enum.
    io->set_direction(static_cast<connection_log::Direction>(direction));
    io->set_data(data.data(), data.size());
    return s_->Hand(std::move(r));
  }
  Result<std::shared_ptr<NewChannelReplyObserver>> NewChannel(const ChannelOpenInfo& open) override {
    // One counter numbers both requests and channel opens, starting from 1, so a reply is matched
    // to its request by id alone.
    uint64_t id = ++nextRequestId_;
    auto r = std::make_shared<LogRequest>();
    auto* n = r->mutable_newchannel();
    n->set_id(id);
    n->set_type(std::string(open.type));
    n->set_data(std::string(open.extra));
    // If the record is not taken, no replier is returned and the caller gets the error.
    KX_TRY(s_->Hand(std::move(r)));
    return std::shared_ptr<NewChannelReplyObserver>(std::make_shared<newChannelReplier>(s_, id));
  }

 private:
  Result<ReplyObserver> request(bool global, int64_t chanId, const RequestInfo& req) {
    uint64_t id = ++nextRequestId_;
    auto r = std::make_shared<LogRequest>();
    auto* q = r->mutable_request();
    q->set_id(id);
    q->set_isglobal(global);
    // A global request record carries no channel id, while its reply record carries 0, the chanId
    // that GlobalRequest passes.
    if (!global) q->set_channelid(chanId);
    auto* sr = q->mutable_request();
    sr->set_type(std::string(req.type));
    sr->set_wantreply(req.want_reply);
    sr->set_payload(std::string(req.payload));
    KX_TRY(s_->Hand(std::move(r)));
    // The closure holds the shared state, so a reply can still be handed off after the call that
    // made it has returned.
    return ReplyObserver([s = s_, id, global, chanId](bool status, std::string_view reply) -> Result<void> {
      auto r = std::make_shared<LogRequest>();
      auto* p = r->mutable_reply();
      p->set_id(id);
      p->set_isglobal(global);
      p->set_channelid(chanId);
      p->set_status(status);
      p->set_data(std::string(reply));
      return s->Hand(std::move(r));
    });
  }

  std::atomic<uint64_t> nextRequestId_{0};
  std::shared_ptr<observerState> s_;
  ThreadGroup consumer_;
};

// ---- consumers ----

class serializingRequestConsumer final : public RequestConsumer {
 public:
  explicit serializingRequestConsumer(std::shared_ptr<Stream> out) : out_(std::move(out)) {}
  Result<void> WriteHeader() override {
    // The header is the ASCII text "GatewayLog" followed by one version byte.
    KX_TRY(out_->Write(std::string_view("GatewayLog")));
    const uint8_t v = GatewayLogVersion;
    return out_->Write(std::span<const uint8_t>(&v, 1));
  }
  Result<void> Consume(const Context& ctx, RecordQueue& logs) override {
    // A 64-bit length in 7-bit groups needs at most 10 bytes.
    uint8_t prefix[10];
    for (;;) {
      auto r = logs.Receive(ctx);
      // Cancellation is the normal end, and the output is closed; an encode or write error ends
      // consumption with that error and leaves the output open.
      if (!r) return out_->Close();
      KX_ASSIGN_OR_RETURN(std::string msg, svc::Encode(**r));
      size_t n = 0;
      uint64_t len = msg.size();
      // Base-128 varint, low group first, with the high bit set while more bytes follow: 300
      // becomes 0xAC 0x02, since 300 & 0x7f is 0x2C and 300 >> 7 is 2.
      do {
        uint8_t b = len & 0x7f;
        len >>= 7;
        prefix[n++] = len ? (b | 0x80) : b;
      } while (len);
      KX_TRY(out_->Write(std::span<const uint8_t>(prefix, n)));
      KX_TRY(out_->Write(std::string_view(msg)));
    }
  }

 private:
  std::shared_ptr<Stream> out_;
};

// Two lowercase digits per byte, high nibble first: the byte 0x1f becomes "1f".
std::string Hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (unsigned char c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

std::string ChannelText(bool global, int64_t id) { return global ? "global" : std::to_string(id); }

class printingRequestConsumer final : public RequestConsumer {
 public:
  explicit printingRequestConsumer(std::shared_ptr<Stream> out) : out_(std::move(out)) {}
  Result<void> WriteHeader() override { return Ok(); }
  Result<void> Consume(const Context& ctx, RecordQueue& logs) override {
    (void)out_->Write(std::string_view("**Starting observer\n"));
    for (;;) {
      auto r = logs.Receive(ctx);
      if (!r) break;
      std::string text = Text(**r);
      // Record kinds that Text does not know give an empty string and are skipped.
      if (!text.empty()) KX_TRY(out_->Write(std::string_view(text)));
    }
    KX_TRY(out_->Write(std::string_view("**Observer closed\n")));
    return out_->Close();
  }

  static std::string Text(const LogRequest& r) {
    auto b = [](bool v) { return v ? "true" : "false"; };
    switch (r.resp_case()) {
      case LogRequest::kRequest: {
        const auto& q = r.request();
        return fmt::format("**Request**channel:{}**id:{}* type {}, want_reply: {} \n{}\n**\n",
                           ChannelText(q.isglobal(), q.channelid()), q.id(), q.request().type(),
                           b(q.request().wantreply()), Hex(q.request().payload()));
      }
      case LogRequest::kReply: {
        const auto& p = r.reply();
        return fmt::format("**Reply**channel:{}*id:{}** status: {}\n{}\n**\n", ChannelText(p.isglobal(), p.channelid()),
                           p.id(), b(p.status()), Hex(p.data()));
      }
      case LogRequest::kIo:
        // I/O data is printed raw, not in hex as payloads are elsewhere.
        return fmt::format("**Io**channel:{}*direction:{}:data:{}\n", r.io().channelid(),
                           static_cast<int>(r.io().direction()), r.io().data());
      case LogRequest::kNewChannel:
        return fmt::format("**NewChannel**id:{}*type:{}*data:{}\n", r.newchannel().id(), r.newchannel().type(),
                           Hex(r.newchannel().data()));
      case LogRequest::kNewChannelReplyAccept:
        return fmt::format("**NewChannelAccept**id:{}*channelId:{}\n", r.newchannelreplyaccept().id(),
                           r.newchannelreplyaccept().chanid());
      case LogRequest::kNewChannelReplyReject:
        return fmt::format("**NewChannelReject**id:{}*reason:{}*message:{}\n", r.newchannelreplyreject().id(),
                           r.newchannelreplyreject().reason(), r.newchannelreplyreject().message());
      default:
        return "";
    }
  }

 private:
  std::shared_ptr<Stream> out_;
};

}  // namespace

RequestObserverPtr NullRequestObserver() {
  // One instance is shared by every caller.
  static const RequestObserverPtr theNullRequestObserver = std::make_shared<nullRequestObserver>();
  return theNullRequestObserver;
}

RequestObserverPtr NewRequestObserver(const Context& ctx, std::shared_ptr<RequestConsumer> consumer) {
  return std::make_shared<logRequestRequestObserver>(ctx, std::move(consumer));
}

std::shared_ptr<RequestConsumer> NewSerializingRequestConsumer(std::shared_ptr<Stream> out) {
  return std::make_shared<serializingRequestConsumer>(std::move(out));
}
std::shared_ptr<RequestConsumer> NewPrintingRequestConsumer(std::shared_ptr<Stream> out) {
  return std::make_shared<printingRequestConsumer>(std::move(out));
}

// ---- traffic-reporting streams ----

Result<size_t> channelReadWriter::Read(std::span<uint8_t> out) {
  // Only the bytes actually read are reported, and a zero-byte read reports nothing. If the
  // observer fails, the read's data is lost to the caller.
  KX_ASSIGN_OR_RETURN(size_t n, c_.Read(out));
  if (n == 0) return n;
  KX_TRY(ro_->Io(readDirection_, chanId_, out.first(n)));
  return n;
}
Result<void> channelReadWriter::Write(std::span<const uint8_t> data) {
  // Data is reported before it is written, so it is logged even if the channel write then fails,
  // and an observer error stops the write.
  KX_TRY(ro_->Io(writeDirection_, chanId_, data));
  return c_.Write(data);
}
Result<void> channelWriter::Write(std::span<const uint8_t> data) {
  // Same order as above: the observer sees the data first and may stop the write.
  KX_TRY(ro_->Io(writeDirection_, chanId_, data));
  return c_.Write(data);
}
Result<size_t> channelReader::Read(std::span<uint8_t> out) {
  // As above: only the bytes read are reported, and none on a zero-byte read.
  KX_ASSIGN_OR_RETURN(size_t n, c_.Read(out));
  if (n == 0) return n;
  KX_TRY(ro_->Io(readDirection_, chanId_, out.first(n)));
  return n;
}

}  // namespace kx::localkx::proxycommand
