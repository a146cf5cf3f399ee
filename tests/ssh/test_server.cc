/*
 * Runs the end-to-end test server on an already authenticated connection. Copy and Pump move bytes
 * between streams and carry every data path. Serve either answers channels itself, running exec
 * sessions through ServeSession and direct-tcpip through ServeTcpip, or, given an upstream
 * connection, relays global requests both ways with RelayGlobal and channels with RelayChannels.
 * Relayed channel pairs are joined through ProxyChannel and its two Half loops. Work runs on
 * std::jthread, so leaving a scope waits for the threads started in it.
 */
#include "test_server.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "base/process.h"
#include "lib/ssh/session.h"

namespace kx::ssh::testing {


// Reads up to 64 KiB at a time and stops on a read error, on end of stream (a zero-byte read) or
// when a write fails, without reporting which.
void Copy(Stream& src, Stream& dst) {
  std::vector<uint8_t> buf(64 * 1024);
  while (true) {
    auto n = src.Read(buf);
    if (!n || *n == 0) break;
    if (!dst.Write(std::span<const uint8_t>(buf.data(), *n))) break;
  }
}

void Pump(Stream& src, Stream& dst) {
  Copy(src, dst);
  (void)dst.CloseWrite();
}

namespace {

void ForwardRequests(ChannelPtr from, ChannelPtr to) {
  while (auto r = from->Requests().Pop()) {
    // The original request is answered true only when forwarding succeeded and the far side
    // replied yes.
    auto ok = to->SendRequest((*r)->type, (*r)->want_reply, (*r)->payload);
    (void)(*r)->Reply(ok && *ok);
  }
}

void ServeSession(ChannelPtr ch) {
  std::unique_ptr<Process> proc;
  std::vector<std::jthread> pumps;
  // Once a process is running, further exec requests get false, as does every other type except
  // env, which is acknowledged and otherwise ignored. The loop ends when the request queue closes.
  while (auto r = ch->Requests().Pop()) {
    Request& req = **r;
    if (req.type == "exec" && !proc) {
      auto cmd = ParseString(req.payload);
      ProcessOptions o;
      // A payload that does not parse runs the command false, so the client sees a failing exit
      // status.
      o.argv = {"/bin/sh", "-c", cmd ? *cmd : "false"};
      o.in = o.out = o.err = Stdio::kPipe;
      auto p = Process::Start(Context::Background(), o);
      if (!p) {
        (void)req.Reply(false);
        continue;
      }
      proc = std::move(*p);
      (void)req.Reply(true);
      pumps.emplace_back([ch, in = proc->Stdin()] {
        Pump(*ch, *in);
        (void)in->Close();
      });
      // raw stays valid because pumps, declared after proc, is destroyed and joined first.
      Process* raw = proc.get();
      pumps.emplace_back([ch, raw] {
        // Stderr drains on its own thread so one full pipe cannot stall the other. exit-status is
        // sent only after both outputs are drained, followed by EOF and close.
        std::jthread err([&] { Copy(*raw->Stderr(), ch->Stderr()); });
        Copy(*raw->Stdout(), *ch);
        err.join();
        ExitStatus st = raw->Wait();
        (void)ch->SendRequest("exit-status", false, MarshalExitStatus(static_cast<uint32_t>(st.code)));
        (void)ch->CloseWrite();
        (void)ch->Close();
      });
      continue;
    }
    (void)req.Reply(req.type == "env");
  }
  (void)ch->Close();
  if (proc) proc->Kill();
}

void ServeTcpip(NewChannelPtr nc) {
  // The target is dialled before the channel is accepted, so a bad address or a failed dial
  // becomes an open failure instead of an empty channel.
  auto addr = ParseTcpip(nc->ExtraData());
  if (!addr) {
    (void)nc->Reject(kOpenConnectFailed, "bad address");
    return;
  }
  auto s = DialTCP(Context::Background(), addr->host, static_cast<uint16_t>(addr->port));
  if (!s) {
    (void)nc->Reject(kOpenConnectFailed, s.error().Message());
    return;
  }
  auto ch = nc->Accept();
  if (!ch) return;
  StreamPtr sock = std::move(*s);
  std::jthread up([&] { Pump(**ch, *sock); });
  Pump(*sock, **ch);
  up.join();
  (void)sock->Close();
  (void)(*ch)->Close();
}

void RelayGlobal(std::shared_ptr<Conn> from, std::shared_ptr<Conn> to) {
  while (auto r = from->GlobalRequests().Pop()) {
    // The reply's status and payload are passed back as received, and a failed send becomes a
    // plain refusal.
    auto res = to->SendRequest(Context::Background(), (*r)->type, (*r)->want_reply, (*r)->payload);
    if (res)
      (void)(*r)->Reply(res->first, res->second);
    else
      (void)(*r)->Reply(false);
  }
}

void RelayChannels(std::shared_ptr<Conn> from, std::shared_ptr<Conn> to, std::vector<std::jthread>& threads) {
  while (auto nc = from->IncomingChannels().Pop()) {
    threads.emplace_back([nc = *nc, to] {
      // The far side is opened first. If it refuses, its reason and message are passed back; any
      // other failure becomes a connect failure. Only after that is the incoming channel accepted.
      auto out = to->OpenChannel(Context::Background(), nc->ChannelType(), nc->ExtraData());
      if (!out) {
        const OpenChannelError* e = out.error().As<OpenChannelError>();
        (void)nc->Reject(e ? e->reason : kOpenConnectFailed, e ? e->message : out.error().Message());
        return;
      }
      auto in = nc->Accept();
      if (!in) {
        (void)(*out)->Close();
        return;
      }
      ProxyChannel(*in, *out);
    });
  }
}

}  // namespace

namespace {

// One direction: data, extended data and requests from `from` to `to`; `to`
// is closed once `from` is closed and everything it sent has been passed on.
void Half(ChannelPtr from, ChannelPtr to) {
  // Data and extended data are copied in full before EOF is sent, and requests are drained before
  // the final close, so nothing sent on from is dropped.
  std::jthread reqs([&] { ForwardRequests(from, to); });
  std::jthread err([&] { Copy(from->Stderr(), to->Stderr()); });
  Copy(*from, *to);
  err.join();
  (void)to->CloseWrite();
  reqs.join();
  (void)to->Close();
}

}  // namespace

void ProxyChannel(ChannelPtr a, ChannelPtr b) {
  std::jthread ab([&] { Half(a, b); });
  Half(b, a);
}

void Serve(std::shared_ptr<Conn> conn, std::shared_ptr<Conn> upstream) {
  std::vector<std::jthread> threads;
  if (upstream) {
    // Relay mode runs four loops: global requests in each direction and channels in each
    // direction. When the client's channel queue ends, upstream is closed and clear() joins the
    // relay threads.
    threads.emplace_back([&] { RelayGlobal(conn, upstream); });
    threads.emplace_back([&] { RelayGlobal(upstream, conn); });
    threads.emplace_back([&] {
      std::vector<std::jthread> inner;
      RelayChannels(upstream, conn, inner);
    });
    RelayChannels(conn, upstream, threads);
    upstream->Close();
    threads.clear();
    return;
  }
  // Global requests are not served in this mode, and their queue is closed before channels are
  // handled.
  conn->GlobalRequests().Close();
  while (auto nc = conn->IncomingChannels().Pop()) {
    if ((*nc)->ChannelType() == "session") {
      auto ch = (*nc)->Accept();
      if (ch) threads.emplace_back([ch = *ch] { ServeSession(ch); });
    } else if ((*nc)->ChannelType() == "direct-tcpip") {
      threads.emplace_back([nc = *nc] { ServeTcpip(nc); });
    } else {
      (void)(*nc)->Reject(kOpenUnknownChannelType, "unknown channel type");
    }
  }
}

ServerConfig AcceptKeys(std::vector<std::shared_ptr<Signer>> host_keys, std::vector<PublicKey> allowed) {
  ServerConfig c;
  c.host_keys = std::move(host_keys);
  // Keys are matched by equality against the allowed list, and a match authenticates under the
  // fixed name test-key.
  c.public_key_callback = [allowed](const std::string&, const PublicKey& key) -> Result<std::string> {
    if (std::find(allowed.begin(), allowed.end(), key) != allowed.end()) return std::string("test-key");
    return Error("key not allowed");
  };
  return c;
}

}  // namespace kx::ssh::testing
