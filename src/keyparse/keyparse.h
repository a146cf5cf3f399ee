// Private keys that may be protected by a passphrase.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "lib/ssh/keys.h"

namespace kx::keyparse {

// A wrong passphrase, from legacy PEM and OpenSSH-format decryption alike.
extern const Error& ErrIncorrectPassword;

// No passphrase: `data` must be an unencrypted key. With one (even empty): a
// legacy encrypted PEM block (DEK-Info) or a protected OpenSSH-format key.
Result<ssh::PrivateKey> ParseEncryptedRawPrivateKey(std::string_view data,
                                                    std::optional<std::string_view> passphrase);

}  // namespace kx::keyparse
