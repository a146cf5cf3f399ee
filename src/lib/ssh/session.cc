/*
 * Builds and parses the wire payloads of common channel types and requests with Writer and Reader,
 * and runs one command over a session channel. Each parser calls Reader::End, so trailing bytes
 * make it fail. Exec sends the exec request and then starts three threads: one writes the input
 * and closes the write side, one reads stderr, and one drains channel requests. Meanwhile the
 * calling thread reads stdout until end of stream.
 */
#include "lib/ssh/session.h"

#include "base/errorf.h"
#include "base/threads.h"
#include "lib/ssh/wire.h"

namespace kx::ssh {

std::string MarshalTcpip(const TcpipAddress& a) {
  return Writer().String(a.host).U32(a.port).String(a.origin_host).U32(a.origin_port).Take();
}

Result<TcpipAddress> ParseTcpip(std::string_view extra) {
  Reader r(extra);
  TcpipAddress a;
  KX_ASSIGN_OR_RETURN(auto host, r.String());
  KX_ASSIGN_OR_RETURN(a.port, r.U32());
  KX_ASSIGN_OR_RETURN(auto oh, r.String());
  KX_ASSIGN_OR_RETURN(a.origin_port, r.U32());
  KX_TRY(r.End());
  a.host = std::string(host);
  a.origin_host = std::string(oh);
  return a;
}

Result<std::vector<PublicKey>> ParseHostkeys(std::string_view payload) {
  Reader r(payload);
  std::vector<PublicKey> out;
  while (!r.Empty()) {
    KX_ASSIGN_OR_RETURN(auto blob, r.String());
    // A framing error fails the whole payload, but a blob that FromBlob does not accept is just
    // skipped.
    if (auto k = PublicKey::FromBlob(blob)) out.push_back(*k);
  }
  return out;
}

std::string MarshalStreamlocal(std::string_view path) { return Writer().String(path).String("").Take(); }

Result<std::string> ParseStreamlocal(std::string_view extra) {
  Reader r(extra);
  KX_ASSIGN_OR_RETURN(auto path, r.String());
  // The reserved string is read and discarded; MarshalStreamlocal always sends it empty.
  KX_TRY(r.String());
  KX_TRY(r.End());
  return std::string(path);
}

std::string MarshalString(std::string_view s) { return Writer().String(s).Take(); }

Result<std::string> ParseString(std::string_view payload) {
  Reader r(payload);
  KX_ASSIGN_OR_RETURN(auto s, r.String());
  KX_TRY(r.End());
  return std::string(s);
}

std::string MarshalExitStatus(uint32_t code) { return Writer().U32(code).Take(); }

Result<uint32_t> ParseExitStatus(std::string_view payload) {
  Reader r(payload);
  KX_ASSIGN_OR_RETURN(uint32_t c, r.U32());
  KX_TRY(r.End());
  return c;
}

std::string MarshalEnv(std::string_view name, std::string_view value) {
  return Writer().String(name).String(value).Take();
}

Result<ExecResult> Exec(const Context& ctx, Conn& conn, std::string_view command, std::string_view input) {
  KX_ASSIGN_OR_RETURN(ChannelPtr ch, conn.OpenChannel(ctx, "session"));
  // Ending the context closes the channel from the context's callback, for as long as reg is
  // alive.
  auto reg = ctx.OnDone([ch] { (void)ch->Close(); });
  KX_ASSIGN_OR_RETURN(bool ok, ch->SendRequest("exec", true, MarshalString(command)));
  if (!ok) {
    (void)ch->Close();
    return Errorf("ssh: exec of {:?} refused", std::string(command));
  }
  ExecResult res;
  ThreadGroup in;
  in.Go([&](const Context&) {
    if (!input.empty()) (void)ch->Write(input);
    (void)ch->CloseWrite();
  });
  ThreadGroup err;
  err.Go([&](const Context&) {
    if (auto all = ReadAll(ch->Stderr())) res.err = std::move(*all);
  });
  ThreadGroup reqs;
  reqs.Go([&](const Context&) {
    while (auto r = ch->Requests().Pop()) {
      if ((*r)->type == "exit-status") {
        // exit_status stays empty if no exit-status request arrives or its payload does not parse.
        // exit_signal takes only the first string of an exit-signal payload.
        if (auto c = ParseExitStatus((*r)->payload)) res.exit_status = *c;
      } else if ((*r)->type == "exit-signal") {
        Reader rd((*r)->payload);
        if (auto sig = rd.String()) res.exit_signal = std::string(*sig);
      }
    }
  });
  auto out = ReadAll(*ch);
  in.Join();
  err.Join();
  (void)ch->Close();
  reqs.Join();
  if (!out) return out.error();
  res.out = std::move(*out);
  // A stdout read error is returned first. Otherwise an ended context is reported even when all
  // the output arrived.
  if (auto e = ctx.Err()) return *e;
  return res;
}

}  // namespace kx::ssh
