// The dial watchdog on the real clock: a channel open that is never answered
// fails after 30 seconds with the SSH connection closed.
#include <gtest/gtest.h>

#define KX_PORTFORWARD_SLOW 1
#include "localkx/portforward/portforward_test.cc"  // NOLINT: shares the silent server

namespace kx::localkx::portforward {
namespace {
TEST(PortForwardSlow, DialThatNeverAnswersTimesOutOnTheRealClock) { ExpectDialTimeout(false); }
}  // namespace
}  // namespace kx::localkx::portforward
