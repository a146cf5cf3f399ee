// Type identifiers of the service-login messages (management/client_msg.pb.h):
// each equals its message's index in the schema.
#pragma once

#include <cstdint>

namespace kx::management {

inline constexpr uint64_t StartServiceLoginMsgType = 0;
inline constexpr uint64_t CompleteServiceLoginMsgType = 1;
inline constexpr uint64_t ServiceLoginErrorMsgType = 2;

}  // namespace kx::management
