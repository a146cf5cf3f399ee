// The RDP listener's certificate thumbprint, the RDP client's trust of the
// loopback server, and the client's registration as handler of its URL scheme.
#pragma once

#include <string>

#include "base/error.h"
#include "xsys/xwin/registry.h"

namespace kx::localkx::winreg {

using xsys::xwin::HKEY_CURRENT_USER;
using xsys::xwin::StringValueLocation;

inline constexpr StringValueLocation ProtocolHandlerLocation{HKEY_CURRENT_USER, "SOFTWARE\\CLASSES\\kestrix", ""};
inline constexpr StringValueLocation URLProtocolLocation{HKEY_CURRENT_USER, "SOFTWARE\\CLASSES\\kestrix",
                                                         "URL Protocol"};
inline constexpr StringValueLocation URLHandlerCommandLocation{
    HKEY_CURRENT_USER, "SOFTWARE\\CLASSES\\kestrix\\shell\\open\\command", ""};
inline constexpr StringValueLocation URLHandlerIconLocation{HKEY_CURRENT_USER,
                                                            "SOFTWARE\\CLASSES\\kestrix\\DefaultIcon", ""};
inline constexpr StringValueLocation ProtocolHandler2Location{HKEY_CURRENT_USER,
                                                              "SOFTWARE\\CLASSES\\KestrixProtocolHandler", ""};
inline constexpr StringValueLocation URLHandlerCommand2Location{
    HKEY_CURRENT_USER, "SOFTWARE\\CLASSES\\KestrixProtocolHandler\\shell\\open\\command", ""};
inline constexpr StringValueLocation URLAssociationsLocation{
    HKEY_CURRENT_USER, "SOFTWARE\\KestrixProtocolHandler\\Capabilities\\URLAssociations", "kestrix"};
inline constexpr StringValueLocation URLHandlerRegisteredApplicationsLocation{
    HKEY_CURRENT_USER, "SOFTWARE\\RegisteredApplications", "KestrixProtocolHandler"};

// The SHA-1 thumbprint (20 bytes) of the RDP listener's certificate: the one
// an administrator chose, else the self-signed one.
Result<std::string> RDPServerCertFingerprint();
Result<void> TrustRDPServerCertFingerprint(const std::string& thumbprint);
// For the current user; values written stay when a later write fails.
Result<void> RegisterURLHandler();
Result<std::string> locateKestrix();
Result<std::string> exePath();
Result<std::string> getMyName();

}  // namespace kx::localkx::winreg
