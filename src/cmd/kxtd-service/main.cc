#include <csignal>

#include "localkx/winservice/winservice.h"

int main() {
  // A closed console must not end the wrapper; its writes just fail.
  std::signal(SIGPIPE, SIG_IGN);
  namespace ws = kx::localkx::winservice;
  return ws::Main(ws::kServiceName, ws::kChildExe, {});
}
