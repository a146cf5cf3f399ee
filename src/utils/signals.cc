#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/threads.h"
#include "base/unique_fd.h"
#include "lib/log/typed.h"
#include "utils/utils.h"

namespace kx::utils {

namespace {
int signal_pipe[2] = {-1, -1};
// The write end as the handler sees it; -1 once closed.
std::atomic<int> signal_write_fd{-1};

extern "C" void OnIgnoredSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  // Non-blocking: a signal that finds the pipe full is dropped.
  int fd = signal_write_fd.load();
  if (fd >= 0) (void)!::write(fd, &b, 1);
  errno = saved;
}

std::string SignalName(int sig) {
  const char* s = ::strsignal(sig);
  std::string name = s ? s : "signal " + std::to_string(sig);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// The pipe the handler writes to and the thread that logs what arrives, for
// the life of the process. At exit the signals it took are ignored before the
// write end closes, which ends the thread, and it is joined.
class IgnoredSignals {
 public:
  static IgnoredSignals& Get() {
    static IgnoredSignals s;
    return s;
  }
  ~IgnoredSignals() {
    std::vector<int> taken;
    {
      MutexLock l(mu_);
      taken.swap(taken_);
    }
    for (int sig : taken) ::signal(sig, SIG_IGN);
    signal_write_fd = -1;
    write_end_.reset();
    reader_.Join();
  }
  void Take(const std::vector<int>& signals) {
    if (!write_end_) return;
    MutexLock l(mu_);
    for (int sig : signals) {
      struct sigaction sa {};
      sa.sa_handler = OnIgnoredSignal;
      sa.sa_flags = SA_RESTART;
      sigemptyset(&sa.sa_mask);
      ::sigaction(sig, &sa, nullptr);
      taken_.push_back(sig);
    }
  }

 private:
  IgnoredSignals() {
    if (::pipe2(signal_pipe, O_CLOEXEC) != 0) return;
    read_end_.reset(signal_pipe[0]);
    write_end_.reset(signal_pipe[1]);
    signal_write_fd = signal_pipe[1];
    ::fcntl(signal_pipe[1], F_SETFL, O_NONBLOCK);
    reader_.Go([rfd = read_end_.get()](const Context&) {
      for (;;) {
        unsigned char b;
        ssize_t n = ::read(rfd, &b, 1);
        if (n == 1) {
          log::typed::L().Debug("Ignoring received signal", {log::typed::String("signal", SignalName(b))});
        } else if (n == 0 || errno != EINTR) {
          return;
        }
      }
    });
  }

  Mutex mu_;
  std::vector<int> taken_ KX_GUARDED_BY(mu_);
  UniqueFd read_end_, write_end_;
  ThreadGroup reader_;  // last: joined before the read end closes
};

}  // namespace

void IgnoreOSSignals(const std::vector<int>& signals) { IgnoredSignals::Get().Take(signals); }

}  // namespace kx::utils
