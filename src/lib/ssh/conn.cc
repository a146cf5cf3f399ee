/*
 * Runs the connection layer over an authenticated transport. One reader thread, Loop, reads each
 * packet and hands it to Dispatch, which routes channel messages to HandleChannelMsg; these update
 * per-channel state under that channel's mu_ and wake callers blocked on its condition variable.
 * Channel, NewChannel and Request reach the Conn through weak references and send through
 * Conn::Send. Each channel has two locks: mu_ guards its state and is released before any write,
 * while send_mu_ orders outgoing messages so nothing follows end-of-file or close. Shutdown marks
 * every live channel failed and closes all queues, which wakes every waiter.
 */
#include "lib/ssh/conn.h"

#include <algorithm>

#include "base/errorf.h"
#include "lib/ssh/wire.h"

namespace kx::ssh {

// OpenChannel wraps this error with the peer's message and reason code, and attaches the
// OpenChannelError as its payload.
const Error kErrOpenRefused = Error::Sentinel("ssh: channel open refused");

namespace {
// Dispatch returns these errors, and Loop then sends a disconnect and shuts down, so any protocol
// error ends the whole connection.
Error ProtocolError(std::string_view what) { return kErrConnectionLost.Wrap(fmt::format("protocol error: {}", what)); }
}  // namespace

// ---- Request ----

Request::~Request() {
  // A peer waiting on a reply would otherwise never get one, so a dropped request is answered with
  // failure. The result is ignored because a destructor cannot report it.
  if (want_reply && !replied_) (void)Reply(false);
}

Result<void> Request::Reply(bool ok, std::string_view payload) {
  // replied_ is set before sending, so a failed send is never retried, either by a later call or
  // by the destructor.
  if (!want_reply || replied_) return Ok();
  replied_ = true;
  auto c = conn_.lock();
  if (!c) return kErrClosed;
  // channel_ is set only for channel requests and holds the peer's id. Channel replies carry no
  // payload, so payload is ignored on this path.
  if (channel_) return c->Send(Writer(ok ? kMsgChannelSuccess : kMsgChannelFailure).U32(*channel_).Take());
  if (ok) return c->Send(Writer(kMsgRequestSuccess).Raw(payload).Take());
  return c->Send(Writer(kMsgRequestFailure).Take());
}

// ---- NewChannel ----

NewChannel::~NewChannel() {
  // An unanswered open would leave the peer waiting, so dropping a NewChannel rejects it.
  if (!answered_) (void)Reject(kOpenAdministrativelyProhibited, "channel not accepted");
}

Result<void> NewChannel::Reject(uint32_t reason, std::string_view message) {
  // A second answer fails even when the first one could not be sent, because answered_ was already
  // set.
  if (answered_) return Error("ssh: channel already answered");
  answered_ = true;
  auto c = conn_.lock();
  if (!c) return kErrClosed;
  return c->Send(Writer(kMsgChannelOpenFailure).U32(remote_id_).U32(reason).String(message).String("").Take());
}

Result<ChannelPtr> NewChannel::Accept() {
  if (answered_) return Error("ssh: channel already answered");
  answered_ = true;
  auto c = conn_.lock();
  if (!c) return kErrClosed;
  ChannelPtr ch;
  {
    std::lock_guard l(c->mu_);
    if (c->err_) return *c->err_;
    // The channel is registered before the confirmation goes out. The peer's first data can only
    // follow the confirmation, so that data always finds the channel in channels_.
    ch = ChannelPtr(new Channel(c, type_, c->NextId()));
    ch->remote_id_ = remote_id_;
    ch->remote_window_ = remote_window_;
    ch->remote_max_packet_ = remote_max_packet_;
    ch->local_window_ = Conn::kWindow;
    // The channel counts as already answered, so HandleChannelMsg accepts data for it at once
    // instead of waiting for a confirmation.
    ch->open_answered_ = true;
    c->channels_[ch->local_id_] = ch;
  }
  // The window offered here matches local_window_, which is what HandleChannelMsg checks incoming
  // data against.
  KX_TRY(c->Send(
      Writer(kMsgChannelOpenConfirmation).U32(remote_id_).U32(ch->local_id_).U32(Conn::kWindow).U32(Conn::kMaxPacket).Take()));
  return ch;
}

// ---- Channel ----

// Holds send_mu_ for one message. The reader thread never waits for send_mu_:
// when it cannot take it to answer the peer's close, it leaves the answer to
// whoever holds it, which sends it on the way out.
class Channel::SendLock {
 public:
  SendLock(Channel& ch, Conn& c) : ch_(ch), c_(c), lk_(ch.send_mu_) {}
  // send_mu_ is released first because FinishCloseEcho takes it again itself. A close echo that
  // the reader skipped while this holder had the lock goes out here.
  ~SendLock() {
    lk_.unlock();
    (void)ch_.FinishCloseEcho(c_, /*wait=*/true);
  }

 private:
  Channel& ch_;
  Conn& c_;
  std::unique_lock<std::mutex> lk_;
};

// Checks echo_close_ cheaply first, then takes send_mu_, then checks again under mu_, because
// Close may have sent our close in between.
Result<void> Channel::FinishCloseEcho(Conn& c, bool wait) {
  {
    std::lock_guard l(mu_);
    if (!echo_close_) return Ok();
  }
  std::unique_lock send(send_mu_, std::defer_lock);
  if (wait)
    send.lock();
  else if (!send.try_lock())
    return Ok();
  bool do_send = false;
  {
    std::lock_guard l(mu_);
    // Nothing is sent if our own close already went out or the channel failed. echo_close_ is
    // cleared either way, so the echo is attempted at most once.
    if (echo_close_ && !close_sent_ && !failed_) {
      close_sent_ = true;
      do_send = true;
      // Wakes readers, writers and request waiters whose wait conditions include close_sent_.
      cv_.notify_all();
    }
    echo_close_ = false;
  }
  if (do_send) return c.Send(Writer(kMsgChannelClose).U32(remote_id_).Take());
  return Ok();
}

// Reads extended data of type 1 from its own buffer and writes with code 1. CloseWrite and Close
// act on the whole channel.
class Channel::StderrStream final : public Stream {
 public:
  explicit StderrStream(Channel* c) : c_(c) {}
  Result<size_t> Read(std::span<uint8_t> out) override { return c_->ReadFrom(c_->ext_, c_->ext_pos_, out); }
  Result<void> Write(std::span<const uint8_t> data) override { return c_->WriteData(1, data); }
  Result<void> CloseWrite() override { return c_->CloseWrite(); }
  Result<void> Close() override { return c_->Close(); }

 private:
  Channel* c_;
};

Channel::Channel(std::weak_ptr<Conn> conn, std::string type, uint32_t local_id)
    : conn_(std::move(conn)), type_(std::move(type)), local_id_(local_id), stderr_(new StderrStream(this)) {}

Channel::~Channel() = default;

Stream& Channel::Stderr() { return *stderr_; }

bool Channel::PeerClosed() const {
  std::lock_guard l(mu_);
  return close_received_;
}

Result<size_t> Channel::Read(std::span<uint8_t> out) { return ReadFrom(data_, data_pos_, out); }

// Blocks until bytes are buffered or the channel reaches a terminal state. It serves both the data
// buffer and the stderr buffer, which share one window counter.
Result<size_t> Channel::ReadFrom(std::string& buf, size_t& pos, std::span<uint8_t> out) {
  if (out.empty()) return size_t{0};
  uint32_t adjust = 0;
  size_t n = 0;
  {
    std::unique_lock l(mu_);
    // close_sent_ is part of the condition so a Close on another thread wakes a blocked reader.
    cv_.wait(l, [&] { return pos < buf.size() || eof_received_ || close_received_ || failed_ || close_sent_; });
    if (pos < buf.size()) {
      n = std::min(out.size(), buf.size() - pos);
      std::memcpy(out.data(), buf.data() + pos, n);
      pos += n;
      // A drained buffer is reset. A partly read buffer is compacted once more than 1 MiB has been
      // read from its front, so the buffer does not keep growing.
      if (pos == buf.size()) {
        buf.clear();
        pos = 0;
      } else if (pos > (1 << 20)) {
        buf.erase(0, pos);
        pos = 0;
      }
      consumed_ += static_cast<uint32_t>(n);
      // Adjusts once consumed_ reaches kWindow/2, which is 1 MiB. For example, 32 reads of 32 KiB
      // bring consumed_ to 1,048,576, and that amount is returned to the peer. No adjust is sent
      // after either side's close.
      if (consumed_ >= Conn::kWindow / 2 && !close_received_ && !close_sent_) {
        adjust = consumed_;
        local_window_ += consumed_;
        consumed_ = 0;
      }
    } else if (failed_) {
      return *failed_;
    } else if (close_sent_ && !eof_received_ && !close_received_) {
      return kErrClosed;
    } else {
      return size_t{0};
    }
  }
  // The adjust goes out after mu_ is released. A failed send does not change the read result.
  if (adjust) {
    auto c = conn_.lock();
    if (c) (void)c->Send(Writer(kMsgChannelWindowAdjust).U32(remote_id_).U32(adjust).Take());
  }
  return n;
}

Result<void> Channel::WriteData(uint32_t ext, std::span<const uint8_t> data) {
  auto c = conn_.lock();
  if (!c) return kErrClosed;
  while (!data.empty()) {
    // Waiting for window must not hold send_mu_: requests on this channel
    // (the peer may need one before it consumes anything) go out meanwhile.
    size_t n;
    {
      std::unique_lock l(mu_);
      // A window adjust from the reader, or closing_ set by Close, wakes this wait.
      cv_.wait(l, [&] { return remote_window_ > 0 || close_received_ || failed_ || closing_ || close_sent_; });
      if (failed_) return *failed_;
      if (closing_ || close_sent_ || close_received_) return kErrClosed;
      if (eof_sent_) return Error("ssh: write after end-of-file");
      // Each chunk is the smallest of the data left, the window and the peer's maximum packet,
      // with the packet size at least 1. For example, 100,000 bytes with a 2 MiB window and a
      // 32,768-byte maximum give a first chunk of 32,768.
      n = std::min<size_t>({data.size(), remote_window_, std::max<uint32_t>(remote_max_packet_, 1)});
      // The window is reserved while mu_ is held, so concurrent writers cannot together send more
      // than the peer allowed.
      remote_window_ -= n;
    }
    std::string_view chunk(reinterpret_cast<const char*>(data.data()), n);
    Writer w(ext ? kMsgChannelExtendedData : kMsgChannelData);
    w.U32(remote_id_);
    if (ext) w.U32(ext);
    w.String(chunk);
    {
      // The state is checked again under send_mu_, because CloseWrite or Close may have run after
      // the window was reserved. While send_mu_ is held, neither can send between this check and
      // the Send.
      SendLock send(*this, *c);
      {
        std::lock_guard l(mu_);
        if (failed_) return *failed_;
        if (eof_sent_ || close_sent_) return Error("ssh: write after end-of-file or close");
      }
      KX_TRY(c->Send(w.Take()));
    }
    data = data.subspan(n);
  }
  return Ok();
}

Result<void> Channel::Write(std::span<const uint8_t> data) { return WriteData(0, data); }

// Repeated calls, or calls after close, return Ok without sending. End-of-file does not stop
// reading.
Result<void> Channel::CloseWrite() {
  auto c = conn_.lock();
  if (!c) return kErrClosed;
  SendLock send(*this, *c);
  {
    std::lock_guard l(mu_);
    if (eof_sent_ || close_sent_ || closing_) return Ok();
    if (failed_) return *failed_;
    eof_sent_ = true;
  }
  return c->Send(Writer(kMsgChannelEof).U32(remote_id_).Take());
}

// closing_ is set and broadcast before send_mu_ is taken, so a writer blocked waiting for window
// gives up instead of holding the sender up.
Result<void> Channel::Close() {
  {
    std::lock_guard l(mu_);
    if (close_sent_ || closing_) return Ok();
    closing_ = true;
    cv_.notify_all();
  }
  auto c = conn_.lock();
  if (!c) return Ok();
  bool forget = false;
  Result<void> s = Ok();
  {
    SendLock send(*this, *c);
    {
      // mu_ is released before writing so the reader thread never waits on a
      // blocked socket write.
      std::lock_guard l(mu_);
      // close_sent_ may already be set because the reader echoed the peer's close. In that case
      // nothing more is sent.
      if (failed_ || close_sent_) return Ok();
      close_sent_ = true;
      // With the peer's close already received, both closes have now happened, so the channel
      // leaves channels_.
      forget = close_received_;
      cv_.notify_all();
    }
    s = c->Send(Writer(kMsgChannelClose).U32(remote_id_).Take());
  }
  // Runs after SendLock's destructor has sent any pending echo.
  if (forget) c->Forget(local_id_);
  return s;
}

// The reply slot is queued under send_mu_ in the same step as the send, so the peer's in-order
// replies pair up with the right requests. The wait for the reply happens after send_mu_ is
// released.
Result<bool> Channel::SendRequest(std::string_view type, bool want_reply, std::string_view payload) {
  auto c = conn_.lock();
  if (!c) return kErrClosed;
  auto slot = std::make_shared<std::optional<bool>>();
  {
    SendLock send(*this, *c);
    {
      std::lock_guard l(mu_);
      if (failed_) return *failed_;
      if (close_sent_ || closing_ || close_received_) return kErrClosed;
      if (want_reply) replies_.push_back(slot);
    }
    KX_TRY(c->Send(Writer(kMsgChannelRequest).U32(remote_id_).String(type).Bool(want_reply).Raw(payload).Take()));
  }
  if (!want_reply) return true;
  std::unique_lock l(mu_);
  // A close from the peer fills every pending slot with false, so a close usually ends this wait
  // through the slot.
  cv_.wait(l, [&] { return slot->has_value() || failed_ || close_received_; });
  if (slot->has_value()) return **slot;
  if (failed_) return *failed_;
  return kErrClosed;
}

// ---- Conn ----

Conn::Conn(std::unique_ptr<Transport> t, ConnInfo info) : t_(std::move(t)), info_(std::move(info)) {}

std::shared_ptr<Conn> Conn::Start(std::unique_ptr<Transport> t, ConnInfo info) {
  std::shared_ptr<Conn> core(new Conn(std::move(t), std::move(info)));
  // The thread captures a raw pointer, so the reader never keeps the core alive.
  core->reader_ = std::jthread([raw = core.get()] { raw->Loop(); });
  // Callers get handles of their own: when the last one goes, the connection
  // is closed and the reader joined on that caller's thread, before the core
  // (which channels and requests reach through weak references, also from
  // the reader) is released. The reader runs no caller code, so it never
  // holds a handle, and ~Conn never runs on it.
  Conn* raw = core.get();
  // The returned handle shares no ownership with core. Its deleter stops the reader and only then
  // drops core, which is what weak_from_this refers to.
  return std::shared_ptr<Conn>(raw, [core = std::move(core)](Conn* c) mutable {
    c->StopReader();
    core.reset();
  });
}

void Conn::StopReader() {
  // Closing the transport unblocks ReadPacket. Joining is skipped on the reader thread itself,
  // because a thread cannot join itself.
  t_->Close();
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
}

Conn::~Conn() { StopReader(); }

void Conn::Close() {
  t_->Disconnect(11, "closed by application");
}

Result<void> Conn::Wait(const Context& ctx) {
  // The callback takes mu_ before notifying, so a cancellation cannot slip in between the check
  // and the sleep. A connection error is reported ahead of a context error.
  auto reg = ctx.OnDone([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return err_.has_value() || ctx.Done(); });
  if (err_) return *err_;
  return ctx.Check();
}

uint32_t Conn::NextId() {
  while (channels_.count(next_id_)) ++next_id_;
  return next_id_++;
}

void Conn::Forget(uint32_t id) {
  // keep is declared before the lock, so the channel's last reference is released only after mu_
  // is unlocked.
  ChannelPtr keep;
  std::lock_guard l(mu_);
  auto it = channels_.find(id);
  if (it != channels_.end()) {
    keep = it->second;
    channels_.erase(it);
  }
}

void Conn::Loop() {
  while (true) {
    auto p = t_->ReadPacket();
    if (!p) {
      Shutdown(p.error());
      return;
    }
    if (auto s = Dispatch(*p); !s) {
      // Sends a disconnect with code 2 and the error's message, then shuts down with the same
      // error.
      t_->Disconnect(2, s.error().Message());
      Shutdown(s.error());
      return;
    }
  }
}

void Conn::Shutdown(const Error& why) {
  // The maps are moved out under mu_ and failed afterwards, so Conn::mu_ is never held while each
  // Channel::mu_ is taken. Pending global reply slots stay empty, and their waiters end on err_.
  std::map<uint32_t, ChannelPtr> chans;
  std::deque<std::shared_ptr<std::optional<std::pair<bool, std::string>>>> replies;
  {
    std::lock_guard l(mu_);
    // The first error wins, and later shutdowns keep it.
    if (!err_) err_ = why;
    chans.swap(channels_);
    replies.swap(global_replies_);
    done_ = true;
    cv_.notify_all();
  }
  for (auto& [id, ch] : chans) {
    {
      std::lock_guard l(ch->mu_);
      if (!ch->failed_) ch->failed_ = why;
      ch->cv_.notify_all();
    }
    ch->requests_.Close();
  }
  incoming_.Close();
  global_.Close();
  t_->Close();
}

Result<ChannelPtr> Conn::OpenChannel(const Context& ctx, std::string_view type, std::string_view extra) {
  ChannelPtr ch;
  {
    std::lock_guard l(mu_);
    if (err_) return *err_;
    // The channel is registered before the open is sent, so the peer's confirmation finds it.
    ch = ChannelPtr(new Channel(weak_from_this(), std::string(type), NextId()));
    ch->local_window_ = kWindow;
    channels_[ch->local_id_] = ch;
  }
  KX_TRY(Send(Writer(kMsgChannelOpen).String(type).U32(ch->local_id_).U32(kWindow).U32(kMaxPacket).Raw(extra).Take()));
  auto reg = ctx.OnDone([&] {
    std::lock_guard l(ch->mu_);
    ch->cv_.notify_all();
  });
  std::unique_lock l(ch->mu_);
  ch->cv_.wait(l, [&] { return ch->open_answered_ || ch->failed_ || ctx.Done(); });
  // A refusal is checked first. A refused channel has already been forgotten by the reader.
  if (ch->open_error_) {
    Error e = kErrOpenRefused.Wrap(fmt::format("{} (reason {})", ch->open_error_->message, ch->open_error_->reason))
                  .WithPayload(*ch->open_error_);
    return e;
  }
  if (ch->failed_) return *ch->failed_;
  if (!ch->open_answered_) {
    // The peer may still confirm; close it then.
    ch->abandoned_ = true;
    return ctx.Check().error();
  }
  return ch;
}

Result<std::pair<bool, std::string>> Conn::SendRequest(const Context& ctx, std::string_view type, bool want_reply,
                                                       std::string_view payload) {
  auto slot = std::make_shared<std::optional<std::pair<bool, std::string>>>();
  {
    // Sent under greq_mu_ so replies pair up with requests in order; mu_ is
    // not held while writing.
    std::lock_guard order(greq_mu_);
    {
      std::lock_guard l(mu_);
      if (err_) return *err_;
      // Queued under greq_mu_ in the same step as the send, so the reply order matches the send
      // order.
      if (want_reply) global_replies_.push_back(slot);
    }
    KX_TRY(Send(Writer(kMsgGlobalRequest).String(type).Bool(want_reply).Raw(payload).Take()));
  }
  if (!want_reply) return std::make_pair(true, std::string());
  auto reg = ctx.OnDone([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return slot->has_value() || err_ || ctx.Done(); });
  if (slot->has_value()) return **slot;
  if (err_) return *err_;
  return ctx.Check().error();
}

Result<void> Conn::Dispatch(std::string_view p) {
  Reader r(p);
  KX_ASSIGN_OR_RETURN(uint8_t type, r.U8());
  switch (type) {
    case kMsgGlobalRequest: {
      auto req = std::make_shared<Request>();
      KX_ASSIGN_OR_RETURN(auto name, r.String());
      KX_ASSIGN_OR_RETURN(req->want_reply, r.Bool());
      req->type = std::string(name);
      req->payload = std::string(r.Rest());
      req->conn_ = weak_from_this();
      global_.Push(std::move(req));
      return Ok();
    }
    case kMsgRequestSuccess:
    case kMsgRequestFailure: {
      std::lock_guard l(mu_);
      // A reply is matched to the oldest pending want-reply request. A reply with none pending
      // ends the connection.
      if (global_replies_.empty()) return ProtocolError("unexpected global request reply");
      *global_replies_.front() = std::make_pair(type == kMsgRequestSuccess, std::string(r.Rest()));
      global_replies_.pop_front();
      cv_.notify_all();
      return Ok();
    }
    case kMsgChannelOpen: {
      auto nc = std::make_shared<NewChannel>();
      KX_ASSIGN_OR_RETURN(auto ctype, r.String());
      KX_ASSIGN_OR_RETURN(nc->remote_id_, r.U32());
      KX_ASSIGN_OR_RETURN(nc->remote_window_, r.U32());
      KX_ASSIGN_OR_RETURN(nc->remote_max_packet_, r.U32());
      nc->type_ = std::string(ctype);
      nc->extra_ = std::string(r.Rest());
      nc->conn_ = weak_from_this();
      // The open is answered here without being queued. The object then drops with answered_
      // already set, so its destructor sends nothing.
      if (nc->remote_max_packet_ == 0) {
        return nc->Reject(kOpenAdministrativelyProhibited, "zero maximum packet size");
      }
      incoming_.Push(std::move(nc));
      return Ok();
    }
    default:
      // Channel message types form one contiguous range. Any other type is answered with an
      // unimplemented message whose number field is 0.
      if (type >= kMsgChannelOpenConfirmation && type <= kMsgChannelFailure) return HandleChannelMsg(type, r);
      return Send(Writer(kMsgUnimplemented).U32(0).Take());
  }
}

Result<void> Conn::HandleChannelMsg(uint8_t type, Reader& r) {
  KX_ASSIGN_OR_RETURN(uint32_t id, r.U32());
  ChannelPtr ch;
  {
    // Conn::mu_ is released before the channel's mu_ is taken, so the two locks are never held
    // together here.
    std::lock_guard l(mu_);
    auto it = channels_.find(id);
    if (it == channels_.end()) return ProtocolError(fmt::format("message {} for unknown channel {}", type, id));
    ch = it->second;
  }
  std::unique_lock l(ch->mu_);
  bool opening = !ch->open_answered_;
  // Before the open is answered, only a confirmation or a failure is valid for the channel.
  if (opening && type != kMsgChannelOpenConfirmation && type != kMsgChannelOpenFailure)
    return ProtocolError(fmt::format("message {} for channel {} before it was confirmed", type, id));
  switch (type) {
    case kMsgChannelOpenConfirmation: {
      if (!opening) return ProtocolError("duplicate channel confirmation");
      KX_ASSIGN_OR_RETURN(ch->remote_id_, r.U32());
      KX_ASSIGN_OR_RETURN(uint32_t win, r.U32());
      KX_ASSIGN_OR_RETURN(ch->remote_max_packet_, r.U32());
      ch->remote_window_ = win;
      ch->open_answered_ = true;
      ch->cv_.notify_all();
      if (ch->abandoned_) {
        // Unlocked because Close takes mu_ itself.
        l.unlock();
        return ch->Close();
      }
      return Ok();
    }
    case kMsgChannelOpenFailure: {
      if (!opening) return ProtocolError("channel open failure for an open channel");
      OpenChannelError e;
      KX_ASSIGN_OR_RETURN(e.reason, r.U32());
      KX_ASSIGN_OR_RETURN(auto msg, r.String());
      e.message = std::string(msg);
      ch->open_error_ = e;
      ch->open_answered_ = true;
      ch->cv_.notify_all();
      l.unlock();
      // OpenChannel still holds its own reference, so it can read open_error_ after the channel is
      // forgotten.
      ch->requests_.Close();
      Forget(id);
      return Ok();
    }
    case kMsgChannelWindowAdjust: {
      KX_ASSIGN_OR_RETURN(uint32_t n, r.U32());
      // The sum is computed in 64 bits and capped at 2^32-1.
      ch->remote_window_ = std::min<uint64_t>(ch->remote_window_ + n, 0xffffffffu);
      ch->cv_.notify_all();
      return Ok();
    }
    case kMsgChannelData:
    case kMsgChannelExtendedData: {
      uint32_t code = 0;
      if (type == kMsgChannelExtendedData) {
        KX_ASSIGN_OR_RETURN(code, r.U32());
      }
      KX_ASSIGN_OR_RETURN(auto data, r.String());
      // For example, with 1,000 bytes of window left, a 1,001-byte message is a protocol error.
      if (data.size() > ch->local_window_) return ProtocolError(fmt::format("channel {} window exceeded", id));
      if (data.size() > kMaxPacket) return ProtocolError(fmt::format("channel {} packet too large", id));
      if (ch->eof_received_ || ch->close_received_) return ProtocolError("channel data after end-of-file");
      ch->local_window_ -= static_cast<uint32_t>(data.size());
      if (ch->close_sent_) {
        // Nobody reads any more; keep the peer's window open.
        ch->consumed_ += static_cast<uint32_t>(data.size());
        return Ok();
      }
      if (type == kMsgChannelData)
        ch->data_.append(data);
      else if (code == 1)
        ch->ext_.append(data);
      else
        ch->consumed_ += static_cast<uint32_t>(data.size());
      ch->cv_.notify_all();
      return Ok();
    }
    case kMsgChannelEof:
      ch->eof_received_ = true;
      ch->cv_.notify_all();
      return Ok();
    case kMsgChannelClose: {
      if (ch->close_received_) return ProtocolError("duplicate channel close");
      ch->close_received_ = true;
      // Pending channel request replies resolve as failure.
      for (auto& s : ch->replies_)
        if (!s->has_value()) *s = false;
      ch->replies_.clear();
      ch->cv_.notify_all();
      // An echo is owed only when our own close has not yet gone out.
      if (!ch->close_sent_) ch->echo_close_ = true;
      l.unlock();
      ch->requests_.Close();
      // Tries send_mu_ without waiting. If a caller holds it, that caller's SendLock sends the
      // echo.
      KX_TRY(ch->FinishCloseEcho(*this, /*wait=*/false));
      Forget(id);
      return Ok();
    }
    case kMsgChannelRequest: {
      auto req = std::make_shared<Request>();
      KX_ASSIGN_OR_RETURN(auto name, r.String());
      KX_ASSIGN_OR_RETURN(req->want_reply, r.Bool());
      req->type = std::string(name);
      req->payload = std::string(r.Rest());
      req->conn_ = weak_from_this();
      req->channel_ = ch->remote_id_;
      // mu_ is released before pushing the request to the queue.
      l.unlock();
      ch->requests_.Push(std::move(req));
      return Ok();
    }
    case kMsgChannelSuccess:
    case kMsgChannelFailure: {
      if (ch->replies_.empty()) return ProtocolError("unexpected channel request reply");
      *ch->replies_.front() = type == kMsgChannelSuccess;
      ch->replies_.pop_front();
      ch->cv_.notify_all();
      return Ok();
    }
  }
  return Ok();
}

}  // namespace kx::ssh
