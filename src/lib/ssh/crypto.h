// Small OpenSSL helpers shared inside the library; no OpenSSL types leak out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kx::ssh {

// Digest names as OpenSSL knows them: "SHA1", "SHA256", "SHA384", "SHA512", "MD5".
std::string Digest(std::string_view md, std::string_view data);
std::string Hmac(std::string_view md, std::string_view key, std::string_view data);
// Length-independent of where the first difference lies; differing lengths are unequal.
bool ConstantTimeEqual(std::string_view a, std::string_view b);
std::string RandomBytes(size_t n);
// Overwrites a secret before its memory is released.
void Wipe(std::string& s);

std::string Base64Encode(std::string_view data);
// base/text.h forms; decoding skips the whitespace of armoured files.
Result<std::string> Base64Decode(std::string_view text);

// The bcrypt_pbkdf key derivation used by OpenSSH for passphrase-protected keys.
Result<std::string> BcryptPbkdf(std::string_view passphrase, std::string_view salt, uint32_t rounds, size_t out_len);

// An error carrying OpenSSL's last queued reason.
Error OpensslError(std::string_view what);

}  // namespace kx::ssh
