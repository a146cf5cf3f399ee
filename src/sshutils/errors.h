// The error values of the SSH client settings, keys, agents and host-key
// checks; callers compare them with Is().
#pragma once

#include <string>

#include "base/error.h"

namespace kx::sshutils {

extern const Error ErrNoAgentFound;         // "No SSH Agent Found"
extern const Error errLocked;               // "agent: locked"
extern const Error ErrNoMorePrompts;        // "Maximum number of password prompts exceeded"
extern const Error ErrInvalidConfigNoUser;  // "Must specify user in config"

extern const Error ErrHostNotFound;        // "No prior hostkey found in known-hosts"
extern const Error ErrHostkeyChanged;      // "Non-matching Hostkey of the same type found for host"
extern const Error ErrHostkeyChangedType;  // "Only Non-matching Hostkeys of different type(s) found for host"
extern const Error ErrHostRevoked;         // "hostkey found, but is revoked"
extern const Error ErrHostIPMismatch;      // "Hostkey matched but Remote IP Address has changed"
extern const Error ErrInvalidCertificate;  // "Invalid certificate/signature missmatch, cannot continue"
extern const Error ErrInvalidHash;         // "Invalid hash"

// Payload of the error a key's "-cert.pub" file gives when it holds no
// certificate; the error's text is that file's path.
struct InvalidCertFileError {
  std::string f;
  const std::string& Error() const { return f; }
};
kx::Error NewInvalidCertFileError(std::string path);

}  // namespace kx::sshutils
