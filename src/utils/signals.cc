#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <thread>

#include "lib/log/typed.h"
#include "utils/utils.h"

namespace kx::utils {

namespace {
int signal_pipe[2] = {-1, -1};

extern "C" void OnIgnoredSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  // Non-blocking: a signal that finds the pipe full is dropped.
  (void)!::write(signal_pipe[1], &b, 1);
  errno = saved;
}

std::string SignalName(int sig) {
  const char* s = ::strsignal(sig);
  std::string name = s ? s : "signal " + std::to_string(sig);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}
}  // namespace

void IgnoreOSSignals(const std::vector<int>& signals) {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(signal_pipe, O_CLOEXEC) != 0) return;
    ::fcntl(signal_pipe[1], F_SETFL, O_NONBLOCK);
    int rfd = signal_pipe[0];
    std::thread([rfd] {
      for (;;) {
        unsigned char b;
        ssize_t n = ::read(rfd, &b, 1);
        if (n == 1) {
          log::typed::L().Debug("Ignoring received signal", {log::typed::String("signal", SignalName(b))});
        } else if (n == 0 || errno != EINTR) {
          return;
        }
      }
    }).detach();
  });
  if (signal_pipe[1] < 0) return;
  for (int sig : signals) {
    struct sigaction sa {};
    sa.sa_handler = OnIgnoredSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
}

}  // namespace kx::utils
