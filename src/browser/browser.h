// Opens https addresses in the user's default browser. Only an https address
// with a valid host name or IP address and port gets through; KXT_NO_BROWSER
// (any non-empty value) switches opening off.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace kx::browser {

// Checks the address, then starts the browser ("xdg-open") without waiting
// for it. No error means the program was started, not that a page was shown.
Result<void> OpenURL(const std::string& requested_url);

// The address as it would be handed to the browser, or why it is refused.
Result<std::string> createSafeURL(const std::string& requested_url);

// What starts the browser; tests swap in a recorder. Returns the previous one.
using Launcher = std::function<Result<void>(const std::string& url)>;
Launcher SetLauncher(Launcher launcher);

}  // namespace kx::browser
