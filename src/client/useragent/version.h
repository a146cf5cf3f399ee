// The program version the User-Agent names.
#pragma once

#include <string>

namespace kx::client::useragent {

std::string ProgramVersion();

}  // namespace kx::client::useragent
