// Wire bytes written out as a list, for the encoding tests.
#pragma once

#include <initializer_list>
#include <string>

namespace kx::svc {

inline std::string Bytes(std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); }

}  // namespace kx::svc
