#include "client/useragent/version.h"

namespace kx::client::useragent {

// Replaced by the agent's version package once it exists.
std::string ProgramVersion() { return "1.76.0"; }

}  // namespace kx::client::useragent
