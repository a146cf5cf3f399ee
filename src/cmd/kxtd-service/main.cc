#include <csignal>
#include <cstdio>

#include "base/interval.h"
#include "localkx/winservice/winservice.h"

int main() {
  // A closed console must not end the wrapper; its writes just fail.
  std::signal(SIGPIPE, SIG_IGN);
  namespace ws = kx::localkx::winservice;
  // End-to-end tests shorten the wrapper's restart wait; never set in production.
  if (kx::Result<void> s = kx::SetIntervalScaleFromEnv("KXTD_DEBUG_INTERVAL_SCALE"); !s) {
    std::fprintf(stderr, "error: %s\n", s.error().Message().c_str());
    return 1;
  }
  return ws::Main(ws::kServiceName, ws::kChildExe, {});
}
