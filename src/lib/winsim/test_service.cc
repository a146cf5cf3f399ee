// A service program for the service manager's tests: reports Running, stops
// on Stop or Shutdown, notes other controls in the event log.
#include <cstdio>

#include "lib/winsim/eventlog.h"
#include "lib/winsim/services.h"

namespace {

using namespace kx::winsim;

// Execute reports its start, then serves control requests until Stop or Shutdown arrives or Next
// yields none; either way it returns {false, 0}.
class Handler final : public ServiceHandler {
 public:
  std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args, ChangeRequests& requests,
                                    StatusReporter& changes) override {
    changes.Report({SERVICE_START_PENDING});
    changes.Report({SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN});
    (void)EventLog().Report("kxsim-test", EVENTLOG_INFORMATION_TYPE, 1, "started with " + std::to_string(args.size()));
    // Next waits under a background context that is never cancelled, so only the request source
    // can end this loop.
    while (auto r = requests.Next(kx::Context::Background())) {
      if (r->cmd == SERVICE_CONTROL_STOP || r->cmd == SERVICE_CONTROL_SHUTDOWN) {
        changes.Report({SERVICE_STOP_PENDING});
        return {false, 0};
      }
      if (r->cmd == SERVICE_CONTROL_INTERROGATE) {
        // Interrogate is answered by reporting back the status the request carries.
        changes.Report(r->current);
        continue;
      }
      (void)EventLog().Report("kxsim-test", EVENTLOG_ERROR_TYPE, 2, "unexpected control " + std::to_string(r->cmd));
    }
    return {false, 0};
  }
};

}  // namespace

int main(int argc, char** argv) {
  Handler h;
  // Without an argument the service runs as kxsim-test, the same source name its event-log entries
  // use.
  const char* name = argc > 1 ? argv[1] : "kxsim-test";
  auto st = RunServiceDispatcher(name, h);
  if (!st) {
    std::fprintf(stderr, "dispatcher: %s\n", st.error().Message().c_str());
    return 1;
  }
  return 0;
}
