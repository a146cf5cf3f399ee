// Passwords in URLs' user information, blanked before a URL goes into a log,
// an error text or a support bundle.
#pragma once

#include <string>
#include <string_view>

namespace kx {

// What a masked password reads as.
inline constexpr std::string_view kMaskedPassword = "xxxxx";

// `url` with the password of its user information replaced by "xxxxx"; all
// else as written. The scheme may be missing ("user:pw@proxy:3128"). The
// password is everything from the first ':' of the user information to the
// last '@' before the host, so a password as a user types it (a raw '@', '/',
// '?' or '#' in it) is masked whole; so "host:8443/a@b" loses "8443/a", as
// the two read the same. Without a ':' there is no password.
std::string MaskURLPassword(std::string_view url);

// Every "scheme://" URL in `text` (a configuration file, a message) masked as
// above. A URL runs to the next blank, control character or '"'.
std::string MaskURLPasswords(std::string_view text);

}  // namespace kx
