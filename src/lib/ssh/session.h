// Helpers for the common channel types and requests of RFC 4254 and the
// OpenSSH extensions: payload builders/parsers and a one-shot command runner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "lib/ssh/conn.h"

namespace kx::ssh {

// OpenSSH extensions, by their wire names.
inline constexpr std::string_view kKeepalive = "keepalive@openssh.com";                // global/channel request
inline constexpr std::string_view kAuthAgentReq = "auth-agent-req@openssh.com";       // channel request
inline constexpr std::string_view kAuthAgent = "auth-agent@openssh.com";               // channel type
inline constexpr std::string_view kStreamlocalForward = "streamlocal-forward@openssh.com";
inline constexpr std::string_view kCancelStreamlocalForward = "cancel-streamlocal-forward@openssh.com";
inline constexpr std::string_view kForwardedStreamlocal = "forwarded-streamlocal@openssh.com";  // channel type
inline constexpr std::string_view kDirectStreamlocal = "direct-streamlocal@openssh.com";        // channel type
inline constexpr std::string_view kNoMoreSessions = "no-more-sessions@openssh.com";    // global request
inline constexpr std::string_view kHostkeys = "hostkeys-00@openssh.com";               // global request
inline constexpr std::string_view kEow = "eow@openssh.com";                            // channel request

// "hostkeys-00@openssh.com": the server's host keys; types we do not know are skipped.
Result<std::vector<PublicKey>> ParseHostkeys(std::string_view payload);
// "forwarded-streamlocal@openssh.com" extra data: socket path and a reserved string.
std::string MarshalStreamlocal(std::string_view path);
Result<std::string> ParseStreamlocal(std::string_view extra);

// "direct-tcpip" / "forwarded-tcpip" extra data.
struct TcpipAddress {
  std::string host;
  uint32_t port = 0;
  std::string origin_host;
  uint32_t origin_port = 0;
};
std::string MarshalTcpip(const TcpipAddress& a);
Result<TcpipAddress> ParseTcpip(std::string_view extra);

// "exec" and "subsystem" payloads: one string.
std::string MarshalString(std::string_view s);
Result<std::string> ParseString(std::string_view payload);
// "exit-status": one uint32.
std::string MarshalExitStatus(uint32_t code);
Result<uint32_t> ParseExitStatus(std::string_view payload);
// "env": name and value.
std::string MarshalEnv(std::string_view name, std::string_view value);

struct ExecResult {
  std::string out, err;
  std::optional<uint32_t> exit_status;
  std::string exit_signal;
};
// Opens a session, runs `command` with `input` on its standard input, and
// collects everything until the channel closes.
Result<ExecResult> Exec(const Context& ctx, Conn& conn, std::string_view command, std::string_view input = {});

}  // namespace kx::ssh
