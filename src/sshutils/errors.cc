/*
 * Defines the package's sentinel errors, which callers match with Is(), and builds the error for a
 * certificate file that holds no certificate.
 */
#include "sshutils/errors.h"

namespace kx::sshutils {

// Each sentinel is created once at start-up as a shared value for Is() to compare against.
const Error ErrNoAgentFound = Error::Sentinel("No SSH Agent Found");
const Error errLocked = Error::Sentinel("agent: locked");
const Error ErrNoMorePrompts = Error::Sentinel("Maximum number of password prompts exceeded");
const Error ErrInvalidConfigNoUser = Error::Sentinel("Must specify user in config");

const Error ErrHostNotFound = Error::Sentinel("No prior hostkey found in known-hosts");
const Error ErrHostkeyChanged = Error::Sentinel("Non-matching Hostkey of the same type found for host");
const Error ErrHostkeyChangedType =
    Error::Sentinel("Only Non-matching Hostkeys of different type(s) found for host");
const Error ErrHostRevoked = Error::Sentinel("hostkey found, but is revoked");
const Error ErrHostIPMismatch = Error::Sentinel("Hostkey matched but Remote IP Address has changed");
const Error ErrInvalidCertificate = Error::Sentinel("Invalid certificate/signature missmatch, cannot continue");
const Error ErrInvalidHash = Error::Sentinel("Invalid hash");

// The path is copied into the message before it is moved into the payload, so both carry the full
// path.
kx::Error NewInvalidCertFileError(std::string path) {
  std::string text = path;
  return kx::Error(std::move(text)).WithPayload(InvalidCertFileError{std::move(path)});
}

}  // namespace kx::sshutils
