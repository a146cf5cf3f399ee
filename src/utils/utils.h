// Small helpers shared across the system: scoped debug loggers, tolerant file
// reading, content hashes, device-token claims, shell quoting, ignored
// signals and random letter strings.
#pragma once

#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "lib/log/logger.h"

namespace kx::utils {

// Whether `scope` is switched on by KXT_DEBUG: a comma-separated list of
// scopes (case-insensitive, items not trimmed), or "true", "all" or "1".
bool hasDebug(std::string_view scope);

// A format string that remembers where it was written.
template <typename... Args>
struct FormatWithLocation {
  template <typename S>
  consteval FormatWithLocation(const S& s, std::source_location l = std::source_location::current())
      : fmt(s), loc(l) {}
  fmt::format_string<Args...> fmt;
  std::source_location loc;
};

// Debug output of one scope, switched once at creation by KXT_DEBUG.
// Immutable; safe from any thread.
class ScopedDebugLogger {
 public:
  ScopedDebugLogger(std::string scope, bool enabled);

  // Logs at debug level with the fields filename, line and method of the caller.
  template <typename... Args>
  void Debugf(FormatWithLocation<std::type_identity_t<Args>...> f, Args&&... args) const {
    if (!enabled_) return;
    Write(f.loc, fmt::format(f.fmt, std::forward<Args>(args)...));
  }
  bool enabled() const { return enabled_; }
  const std::string& scope() const { return scope_; }

 private:
  void Write(const std::source_location& loc, const std::string& msg) const;
  std::string scope_;
  bool enabled_;
};

ScopedDebugLogger ConditionalDebugLogger(std::string scope);
// The scope is the caller's package: the directory holding its source file.
ScopedDebugLogger PkgConditionalDebugLogger(std::source_location loc = std::source_location::current());

// Reads a small state file as it is: only a regular file, never through a
// symbolic link, and at most `max_size` bytes (a larger one is refused).
Result<std::string> ReadStateFile(const std::string& path, size_t max_size = size_t(1) << 20);

// Reads a small text file as a state file (above): a UTF-16 (BE/LE) or UTF-8
// byte-order mark is honoured and dropped, and white space is trimmed from
// both ends.
Result<std::string> ReadFileMessy(const std::string& path);

// A token fit for an Authorization header: letters, digits and "-._~+/",
// then "=" padding. The error never holds the token.
Result<void> CheckBearerToken(std::string_view token);
// device.token read as above and checked as a bearer token.
Result<std::string> ReadDeviceToken(const std::string& path);
// The same decoding applied to bytes already read.
std::string DecodeMessy(std::string_view data);

// SHA3-512 over data given in pieces; Final() gives it in unpadded URL-safe
// base64 (86 characters).
class Sha3Hasher {
 public:
  Sha3Hasher();
  ~Sha3Hasher();
  Sha3Hasher(const Sha3Hasher&) = delete;
  Sha3Hasher& operator=(const Sha3Hasher&) = delete;
  void Update(std::string_view data);
  std::string Final();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// SHA3-512 of `data` as Sha3Hasher gives it.
std::string HashBytes(std::string_view data);

// Claims of the device token (read without checking the signature).
struct DeviceTokenClaims {
  std::string ServerID;  // "did"
  int64_t Expires = 0;   // "exp", Unix seconds
  std::string TeamName;  // "team"
};

Result<DeviceTokenClaims> parseDeviceToken(std::string_view token);
Result<DeviceTokenClaims> ParseDeviceTokenFile(const std::string& path);

// Any token source whose Token() yields a record with AccessToken.
template <typename TokenSource>
Result<DeviceTokenClaims> ParseTokenSource(const TokenSource& source) {
  KX_ASSIGN_OR_RETURN(auto tok, source.Token());
  return parseDeviceToken(tok.AccessToken);
}

// The text after the last ":" of the claims' ServerID.
std::string ServerIdFromClaims(const DeviceTokenClaims& claims);

template <typename TokenSource>
Result<std::string> GetDeviceId(const TokenSource& source) {
  KX_ASSIGN_OR_RETURN(DeviceTokenClaims c, ParseTokenSource(source));
  return ServerIdFromClaims(c);
}

// Each argument in single quotes for a POSIX shell, joined by spaces.
std::string UnixShellJoin(const std::vector<std::string>& args);

// The given signals no longer have their default effect; each one received is
// logged at debug level "Ignoring received signal" with the field `signal`.
void IgnoreOSSignals(const std::vector<int>& signals);

// n letters from a-z and A-Z (not cryptographic).
std::string RandString(size_t n);
// n characters, each alphabet[pick(alphabet.size())].
std::string randString(std::string_view alphabet, size_t n, const std::function<uint64_t(uint64_t)>& pick);
// Uniform in [0, n) from the cryptographic source; n > 0.
int64_t crandInt64n(int64_t n);

}  // namespace kx::utils
