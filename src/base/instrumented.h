// Whether this build runs under a sanitizer: its programs run several times
// slower, which tests with time bounds or large transfers allow for.
#pragma once

namespace kx {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool kInstrumentedBuild = true;
#else
inline constexpr bool kInstrumentedBuild = false;
#endif

}  // namespace kx
