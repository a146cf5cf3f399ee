// Structured option values of ssh_config: sizes, durations, rekey limits,
// listen/connect addresses, port-forwarding entries and ControlPersist.
// A value read from text remembers that text and prints it back unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace kx::sshutils::conf {

// The error record of the reader: message, file and line. It travels as the
// payload of a kx::Error whose text is Text().
struct LexemeError {
  std::string msg;
  std::string file;
  int line = 0;

  std::string Text() const;
  Error ToError() const;
};

// The LexemeError carried by `err`, or a new one holding the error's text.
LexemeError AsLexemeError(const Error& err);

// A byte count; V == -1 means the default (no limit given).
struct Size {
  int64_t V = -1;
  std::optional<std::string> original;

  Result<void> Parse(std::string_view text);
  std::string String() const;
  uint64_t Bytes() const;
};

// A time span in nanoseconds; V == -1 marks "none"/"no" where the owner says so.
struct Duration {
  int64_t V = 0;
  std::optional<std::string> original;

  static Duration FromSeconds(int64_t s) { return Duration{s * 1'000'000'000, std::nullopt}; }
  Result<void> Parse(std::string_view text);
  std::string String() const;
  int64_t Seconds() const { return V / 1'000'000'000; }
};

struct RekeyLimit {
  std::optional<conf::Size> Size;
  std::optional<conf::Duration> Duration;

  Result<void> Parse(std::string_view text);
  std::string String() const;
  uint64_t Bytes() const { return Size ? Size->Bytes() : 0; }
  int64_t Seconds() const { return Duration ? Duration->Seconds() : -1; }
};

struct HostPort {
  std::string Host;
  int64_t Port = 0;
  bool Wildcard = false;

  Result<void> Parse(std::string_view text);
  std::string String() const;
};

struct unixSocketForwardPart {
  std::string unixSocket;
  std::string String() const { return unixSocket; }
};

// Either end of a port-forwarding entry.
struct ForwardPart {
  std::variant<std::monostate, HostPort, unixSocketForwardPart> v;
  std::string String() const;
  bool empty() const { return std::holds_alternative<std::monostate>(v); }
};

struct Forward {
  ForwardPart Listen;
  ForwardPart Connect;

  Result<void> Parse(std::string_view text);
  std::string String() const;
};

inline bool operator==(const HostPort& a, const HostPort& b) {
  return a.Host == b.Host && a.Port == b.Port && a.Wildcard == b.Wildcard;
}
inline bool operator==(const unixSocketForwardPart& a, const unixSocketForwardPart& b) {
  return a.unixSocket == b.unixSocket;
}
inline bool operator==(const ForwardPart& a, const ForwardPart& b) { return a.v == b.v; }

// How long a control master lingers: Duration V -1 = no, 0 = yes.
struct ControlPersist {
  std::shared_ptr<conf::Duration> duration = std::make_shared<conf::Duration>();

  Result<void> Parse(std::string_view text);
  std::string String() const;
  int64_t Seconds() const { return duration->Seconds(); }
};

// The host:port split of the platform's network library: "[::1]:22",
// "host:22"; errors read "address <text>: <why>".
Result<void> SplitHostPort(std::string_view hostport, std::string* host, std::string* port);

// A signed decimal in the 64-bit range (optional sign), with the platform's
// conversion error texts.
Result<int64_t> Atoi(std::string_view s);

}  // namespace kx::sshutils::conf
