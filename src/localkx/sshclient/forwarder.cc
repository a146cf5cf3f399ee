/*
 * Builds three port-forward connections behind PortForwarder: a direct-tcpip channel dialed
 * through the hop's SSHClient, nc run on the hop in an exec session, and a local `sh -c` proxy
 * command whose pipes are the stream. ForwardPort picks one of the first two by method, and
 * NewLocalCommandConn makes the third. Each connection is inert until Connect stores its channel,
 * session or pipes under a mutex; before that, reads and writes return kErrClosed. The two
 * command-backed connections share waitedConn. Its helper threads copy the command's stderr and
 * watch for the command's end, record a failed exit so later Read and Write return it, and then
 * close the connection. Close waits up to five seconds for those helpers, while the destructor
 * joins them.
 */
#include "localkx/sshclient/forwarder.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "base/mutex.h"
#include "base/process.h"
#include "base/threads.h"
#include "cachedhttp/tracing.h"
#include "fmt/format.h"
#include "lib/ssh/session.h"
#include "lib/ssh/wire.h"
#include "utils/copier.h"
#include "utils/utils.h"

namespace kx::localkx::sshclient {

namespace {

// Lower-case hex of each byte, two digits apiece, so the bytes 0x0a 0xff become "0aff"; empty
// input gives an empty string.
std::string HexID(const std::string& raw) {
  std::string out;
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

// Log fields shared by both hop-based connections, with the client's session id in hex.
log::Entry HopEntry(SSHClient& c, const std::string& host, uint32_t port) {
  return log::WithFields({{"host", host}, {"port", port}, {"session_id", HexID(c.SessionID())}});
}

// Copies a command's standard error to ours until its end.
void CopyStderr(Stream& from, const log::Entry& entry) {
  uint8_t buf[4096];
  for (;;) {
    auto n = from.Read(buf);
    if (!n) {
      // A closed-connection error is the normal end once the channel or pipe is closed, so only
      // other errors are logged.
      if (!utils::IsClosedConnError(n.error())) entry.WithError(n.error()).Debug("Error copying stderr");
      return;
    }
    // A zero-length read is end of stream.
    if (*n == 0) return;
    size_t off = 0;
    // write may take fewer bytes than asked, so this loops until the chunk is out; a failed or
    // zero write to fd 2 stops copying altogether.
    while (off < *n) {
      ssize_t w = ::write(2, buf + off, *n - off);
      if (w <= 0) return;
      off += static_cast<size_t>(w);
    }
  }
}

// The direct-tcpip channel through the hop.
class forwardedConn final : public PortForwarder {
 public:
  // log_ is declared, and so built, before client_, so HopEntry still reads the client before it
  // is moved into client_.
  forwardedConn(std::shared_ptr<SSHClient> client, std::string host, uint32_t port)
      : log_(HopEntry(*client, host, port)), client_(std::move(client)), host_(std::move(host)), port_(port) {}

  Result<void> Connect(const Context& ctx) override {
    cachedhttp::ScopedSpan sctx_span(ctx, "portforward.forwardPort.native");
    Context sctx = sctx_span.ctx();
    sctx_span.SetTag("peer.hostname", host_);
    // The tag takes only the low 16 bits of port_, so a port of 65558 is tagged as 22.
    sctx_span.SetTag("peer.port", static_cast<int64_t>(static_cast<uint16_t>(port_)));
    log_.Info("Opening Port Forward channel");
    // A host containing a colon is bracketed: "::1" and 22 give "[::1]:22", while "db" and 5432
    // give "db:5432".
    std::string addr = host_.find(':') != std::string::npos
                           ? "[" + host_ + "]:" + std::to_string(port_)
                           : host_ + ":" + std::to_string(port_);
    auto ch = client_->Dial(sctx, addr);
    if (!ch) {
      // When the hop refuses the channel open, its reason code and message are logged as well.
      if (auto* oe = ch.error().As<ssh::OpenChannelError>()) {
        log_.WithFields({{"error", ch.error()}, {"remote_reason", oe->reason}, {"remote_msg", oe->message}})
            .Error("Port Forward failed");
      } else {
        log_.WithError(ch.error()).Error("Port Forward failed");
      }
      return ch.error();
    }
    {
      // Stored under the lock because Read, Write and Close fetch the channel, possibly from other
      // threads.
      MutexLock l(mu_);
      conn_ = *ch;
    }
    log_.Info("Native Port Forward opened");
    return Ok();
  }
  using Stream::Write;
  Result<size_t> Read(std::span<uint8_t> out) override {
    auto c = channel();
    if (!c) return kErrClosed;
    return c->Read(out);
  }
  Result<void> Write(std::span<const uint8_t> data) override {
    auto c = channel();
    if (!c) return kErrClosed;
    return c->Write(data);
  }
  Result<void> CloseWrite() override {
    auto c = channel();
    if (!c) return kErrClosed;
    return c->CloseWrite();
  }
  // Closes the channel if one was opened, then the hop client this connection owns; repeated calls
  // simply repeat both closes.
  Result<void> Close() override {
    log_.Info("Close");
    if (auto c = channel()) (void)c->Close();
    (void)client_->Close();
    return Ok();
  }
  // Channels report zero addresses.
  Addr LocalAddr() const override { return Addr{"0.0.0.0", 0}; }
  Addr RemoteAddr() const override { return Addr{"0.0.0.0", 0}; }
  // All three deadline setters fail, so no timeout can be set on this connection.
  Result<void> SetDeadline(SteadyTime) override { return Error("ssh: tcpChan: deadline not supported"); }
  Result<void> SetReadDeadline(SteadyTime) override { return Error("ssh: tcpChan: deadline not supported"); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Error("ssh: tcpChan: deadline not supported"); }

 private:
  // Copies the pointer under the lock so callers use the channel without holding mu_; it is null
  // before Connect.
  ssh::ChannelPtr channel() {
    MutexLock l(mu_);
    return conn_;
  }
  log::Entry log_;
  std::shared_ptr<SSHClient> client_;
  std::string host_;
  uint32_t port_;
  Mutex mu_;
  ssh::ChannelPtr conn_ KX_GUARDED_BY(mu_);
};

// Shared by the two command-backed connections: the recorded failure and the
// closed-pipe rule after Close.
class waitedConn : public PortForwarder {
 protected:
  // The recorded exit error, if any; Read and Write return it before touching the stream.
  std::optional<Error> waited() {
    MutexLock l(waitMtx_);
    return waitedError_;
  }
  void record(const Error& e) {
    MutexLock l(waitMtx_);
    waitedError_ = e;
  }
  // Only replaces an already recorded error with kErrClosedPipe, so once a failed command's
  // connection is closed, Read and Write report a closed pipe; with nothing recorded it does
  // nothing.
  void closedPipe() {
    MutexLock l(waitMtx_);
    if (waitedError_) waitedError_ = utils::kErrClosedPipe;
  }
  // Runs `f` on a counted thread of the connection's, so Close can wait until
  // none of them still logs.
  void spawn(std::function<void()> f) {
    {
      MutexLock l(helpersMtx_);
      ++helpers_;
    }
    // The count is raised before the thread starts, so waitHelpers cannot see zero while a helper
    // is still pending.
    helperThreads_.Go([this, f = std::move(f)](const Context&) {
      f();
      MutexLock l(helpersMtx_);
      // The last helper to finish wakes waitHelpers.
      if (--helpers_ == 0) helpersCv_.SignalAll();
    });
  }
  // Bounded: a command stuck in its stderr must not hang the caller's Close.
  void waitHelpers() {
    MutexLock l(helpersMtx_);
    // Gives up after five seconds even if helpers remain, leaving the count above zero.
    helpersCv_.WaitFor(helpersMtx_, std::chrono::seconds(5), [&] {
      helpersMtx_.AssertHeld();
      return helpers_ == 0;
    });
  }
  // For the derived destructor, once it has ended what the helpers wait on:
  // they use its members.
  void joinHelpers() { helperThreads_.Join(); }

 private:
  Mutex waitMtx_;
  std::optional<Error> waitedError_ KX_GUARDED_BY(waitMtx_);
  Mutex helpersMtx_;
  // Helpers started by spawn and not yet finished.
  int helpers_ KX_GUARDED_BY(helpersMtx_) = 0;
  CondVar helpersCv_;
  ThreadGroup helperThreads_;
};

// nc run on the hop in a session channel.
class ncConn final : public waitedConn {
 public:
  ncConn(std::shared_ptr<SSHClient> client, std::string host, uint32_t port)
      : log_(HopEntry(*client, host, port)), client_(std::move(client)), host_(std::move(host)), port_(port) {}
  // Closing the session and the connection ends both helpers.
  ~ncConn() override {
    // Without a session no helper was ever spawned, so the join has nothing to wait for.
    if (session()) closeNoWait();
    joinHelpers();
  }

  Result<void> Connect(const Context& ctx) override {
    log_.Info("Opening netcat based Port Forward channel");
    auto s = client_->NewSession(ctx);
    if (!s) {
      log_.WithError(s.error()).Error("Name resolution failed");
      return s.error();
    }
    {
      MutexLock l(mu_);
      // The session is stored before exec is sent, so a failed exec still leaves it for Close or
      // the destructor to close.
      session_ = *s;
    }
    // The arguments are shell-quoted into one exec string.
    std::string command = utils::UnixShellJoin({"nc", host_, std::to_string(port_)});
    auto ok = (*s)->SendRequest("exec", true, ssh::MarshalString(command));
    // There are two failures: the request could not be sent, and its error is returned; or the hop
    // answered false, which becomes "ssh: command <command> failed".
    if (!ok || !*ok) {
      Error e = ok ? Error("ssh: command " + command + " failed") : ok.error();
      log_.WithError(e).Error("remote Command Start failed");
      return e;
    }
    log_.WithField("command", command).Debug("netcat port forward started");
    // The helpers capture this channel pointer rather than reading session_, so each keeps its own
    // reference.
    ssh::ChannelPtr ch = *s;
    spawn([this, ch] { CopyStderr(ch->Stderr(), log_); });
    spawn([this, ch] { watch(ch); });
    return Ok();
  }
  using Stream::Write;
  Result<size_t> Read(std::span<uint8_t> out) override {
    // After the watcher records a failed exit, reads fail with that error (or kErrClosedPipe after
    // close) instead of reaching the session.
    if (auto e = waited()) return *e;
    auto s = session();
    if (!s) return kErrClosed;
    return s->Read(out);
  }
  Result<void> Write(std::span<const uint8_t> data) override {
    if (auto e = waited()) return *e;
    auto s = session();
    if (!s) return kErrClosed;
    return s->Write(data);
  }
  Result<void> CloseWrite() override {
    auto s = session();
    if (!s) return kErrClosed;
    return s->CloseWrite();
  }
  // Also waits (bounded) for the command's watcher and error copier.
  Result<void> Close() override {
    closeNoWait();
    waitHelpers();
    return Ok();
  }
  Addr LocalAddr() const override { return client_->LocalAddr(); }
  Addr RemoteAddr() const override {
    Addr a;
    a.port = static_cast<int>(port_);
    unsigned char buf[16];
    if (inet_pton(AF_INET, host_.c_str(), buf) == 1 || inet_pton(AF_INET6, host_.c_str(), buf) == 1) a.ip = host_;
    return a;
  }
  Result<void> SetDeadline(SteadyTime) override { return Error("sshclient: netcatChan: deadline not supported"); }
  Result<void> SetReadDeadline(SteadyTime) override { return Error("sshclient: netcatChan: deadline not supported"); }
  Result<void> SetWriteDeadline(SteadyTime) override {
    return Error("sshclient: netcatChan: deadline not supported");
  }

 private:
  ssh::ChannelPtr session() {
    MutexLock l(mu_);
    return session_;
  }
  // Half-closes and closes the session, closes the hop client, then turns any recorded error into
  // a closed-pipe error; Close, the watcher and the destructor all use it.
  void closeNoWait() {
    if (auto s = session()) {
      (void)s->CloseWrite();
      (void)s->Close();
    }
    (void)client_->Close();
    closedPipe();
  }
  // Drains the channel's requests until the queue ends, keeping the last exit-status and
  // exit-signal seen.
  void watch(const ssh::ChannelPtr& ch) {
    std::optional<uint32_t> status;
    std::string signal;
    while (auto r = ch->Requests().Pop()) {
      if ((*r)->type == "exit-status") {
        if (auto c = ssh::ParseExitStatus((*r)->payload)) status = *c;
      } else if ((*r)->type == "exit-signal") {
        ssh::Reader rd((*r)->payload);
        if (auto sig = rd.String()) signal = std::string(*sig);
      }
    }
    std::optional<Error> err;
    // A signal takes precedence over a status, and an exit with neither is itself an error; status
    // 0 records nothing, while status 1 gives "Process exited with status 1".
    if (!signal.empty()) {
      err = Error("Process exited with signal " + signal);
    } else if (!status) {
      err = Error("wait: remote command exited without exit status or exit signal");
    } else if (*status != 0) {
      err = Error("Process exited with status " + std::to_string(*status));
    }
    if (err) {
      record(*err);
      log_.WithError(*err).Error("netcat error");
    }
    // Closes the connection when the command ends, whatever its outcome.
    closeNoWait();
  }

  log::Entry log_;
  std::shared_ptr<SSHClient> client_;
  std::string host_;
  uint32_t port_;
  Mutex mu_;
  ssh::ChannelPtr session_ KX_GUARDED_BY(mu_);
};

// A proxy command run locally.
class execConn final : public waitedConn {
 public:
  execConn(std::string command, log::Entry entry) : log_(std::move(entry)), command_(std::move(command)) {}
  // Killing the command ends the watcher; closing its standard error ends the
  // copier even when a child of the command still holds it open.
  ~execConn() override {
    closeNoWait();
    std::shared_ptr<Stream> err;
    {
      MutexLock l(mu_);
      err = stderr_;
    }
    if (err) (void)err->Close();
    joinHelpers();
  }

  Result<void> Connect(const Context& ctx) override {
    cachedhttp::ScopedSpan sctx_span(ctx, "sshclient.LocalProxyCommand");
    Context sctx = sctx_span.ctx();
    sctx_span.SetTag("ssh.proxycommand", command_);
    (void)sctx;
    log_.WithField("command", command_).Info("Running ProxyCommand");
    ProcessOptions o;
    // The whole command is a single argument to sh -c, so it may use shell syntax such as pipes or
    // redirections.
    o.argv = {"sh", "-c", command_};
    o.in = Stdio::kPipe;
    o.out = Stdio::kPipe;
    o.err = Stdio::kPipe;
    // Only Close ends the command, never the caller's context.
    auto p = Process::Start(Context::Background(), std::move(o));
    if (!p) {
      log_.WithError(p.error()).Error("ProxyCommand Start failed");
      return p.error();
    }
    std::shared_ptr<Process> proc = std::move(*p);
    // All three pipes are stored together under mu_ before any helper starts, and the copier gets
    // its own reference to stderr.
    std::shared_ptr<Stream> err = proc->TakeStderr();
    {
      MutexLock l(mu_);
      proc_ = proc;
      stdin_ = proc->TakeStdin();
      stdout_ = proc->TakeStdout();
      stderr_ = err;
    }
    // The pid is added after start but before the helpers are spawned, so their log lines carry
    // process_id.
    log_ = log_.WithField("process_id", proc->pid());
    spawn([this, err] { CopyStderr(*err, log_); });
    spawn([this, proc] { watch(*proc); });
    return Ok();
  }
  using Stream::Write;
  Result<size_t> Read(std::span<uint8_t> out) override {
    if (auto e = waited()) return *e;
    // pipe(false) is the command's stdout, read as the stream; pipe(true) is its stdin.
    auto s = pipe(false);
    if (!s) return kErrClosed;
    return s->Read(out);
  }
  Result<void> Write(std::span<const uint8_t> data) override {
    if (auto e = waited()) return *e;
    auto s = pipe(true);
    if (!s) return kErrClosed;
    return s->Write(data);
  }
  // Half-close closes the command's stdin entirely, so the command sees end of input.
  Result<void> CloseWrite() override {
    auto s = pipe(true);
    if (!s) return kErrClosed;
    return s->Close();
  }
  // Also waits (a bounded time) for the command's watcher and error copier,
  // so nothing of this connection still logs once its owner is gone.
  Result<void> Close() override {
    closeNoWait();
    waitHelpers();
    return Ok();
  }
  // A local command has no socket, so both ends are an empty Addr.
  Addr LocalAddr() const override { return Addr{}; }
  Addr RemoteAddr() const override { return Addr{}; }
  Result<void> SetDeadline(SteadyTime) override { return Error("sshclient: proxycommand: deadline not supported"); }
  Result<void> SetReadDeadline(SteadyTime) override {
    return Error("sshclient: proxycommand: deadline not supported");
  }
  Result<void> SetWriteDeadline(SteadyTime) override {
    return Error("sshclient: proxycommand: deadline not supported");
  }

 private:
  std::shared_ptr<Stream> pipe(bool in) {
    MutexLock l(mu_);
    return in ? stdin_ : stdout_;
  }
  // Closes stdin and kills the process if one was started, then marks any recorded error as a
  // closed pipe; stdout and stderr are not closed here.
  void closeNoWait() {
    if (auto s = pipe(true)) (void)s->Close();
    std::shared_ptr<Process> p;
    {
      MutexLock l(mu_);
      p = proc_;
    }
    if (p) p->Kill();
    closedPipe();
  }
  // Blocks until the command exits. When Close kills it, the watcher records a "signal: <n>"
  // error, and the closeNoWait that follows turns it into kErrClosedPipe.
  void watch(Process& p) {
    ExitStatus st = p.Wait();
    if (!st.Success()) {
      Error e = st.signal != 0 ? Error("signal: " + std::to_string(st.signal))
                               : Error("exit status " + std::to_string(st.code));
      record(e);
      log_.WithError(e).Error("local ProxyCommand error");
    }
    closeNoWait();
  }

  log::Entry log_;
  std::string command_;
  Mutex mu_;
  std::shared_ptr<Process> proc_ KX_GUARDED_BY(mu_);
  std::shared_ptr<Stream> stdin_ KX_GUARDED_BY(mu_);
  std::shared_ptr<Stream> stdout_ KX_GUARDED_BY(mu_);
  std::shared_ptr<Stream> stderr_ KX_GUARDED_BY(mu_);
};

}  // namespace

// Methods are matched exactly, so "Native" or "NC" is rejected.
Result<std::shared_ptr<PortForwarder>> ForwardPort(std::shared_ptr<SSHClient> client, const std::string& host,
                                                   uint32_t port, const std::string& method) {
  if (method.empty() || method == "native") return std::shared_ptr<PortForwarder>(
      std::make_shared<forwardedConn>(std::move(client), host, port));
  if (method == "nc" || method == "netcat")
    return std::shared_ptr<PortForwarder>(std::make_shared<ncConn>(std::move(client), host, port));
  return Error("invalid port forward method: " + method);
}

// Nothing runs until Connect.
std::shared_ptr<PortForwarder> NewLocalCommandConn(std::string command, log::Entry entry) {
  return std::make_shared<execConn>(std::move(command), std::move(entry));
}

}  // namespace kx::localkx::sshclient
