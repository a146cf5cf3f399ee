// The agent child supervisor: keeps the agent program running as a child,
// writes every line it prints to the wrapper's log, starts it again a fixed
// time after every end, and kills it when the service stops.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/interval.h"
#include "base/mutex.h"
#include "base/process.h"
#include "localkx/winservice/log.h"

namespace kx::localkx::winservice {

struct SupervisorOptions {
  Clock* clock = &SystemClock();  // the restart wait runs on it
  Duration restart_delay = ScaledInterval(std::chrono::seconds(20));
  // How long the relays may go on reading after the child ended: a program
  // the child started may hold its output pipes.
  Duration drain = std::chrono::seconds(3);
};

// `dir(path)/name`; never fails.
std::string findNeighboringExe(const std::string& path, const std::string& name);

// The text of a child's exit for "Service Exited: ...".
std::string exitText(const ExitStatus& st);

class cpsvc {
 public:
  cpsvc(std::string exe, std::vector<std::string> args, Log& log, SupervisorOptions opts = {});
  // Stops starting children, kills the current one and waits for the run
  // task to end.
  ~cpsvc();
  cpsvc(const cpsvc&) = delete;
  cpsvc& operator=(const cpsvc&) = delete;

  // Starts the first child at once and returns; children follow one another
  // while `ctx` lives. Call once.
  void Run(const Context& ctx);
  // Blocks until the run task ended; after `ctx` ended that is once the
  // current child has been killed and reaped.
  void Wait();

 private:
  void loop();
  // One child, from its pipes to its reaping.
  void run(const Context& child_ctx);
  void logOutput(Stream& out);

  const std::string exe;
  const std::vector<std::string> args;
  Log& log;
  const SupervisorOptions opts_;

  Mutex mtx;  // held while a child is being started
  Context runCtx KX_GUARDED_BY(mtx);
  Context ctx KX_GUARDED_BY(mtx);
  CancelFunc cfunc KX_GUARDED_BY(mtx);
  bool closing_ KX_GUARDED_BY(mtx) = false;

  std::jthread task_;
};

}  // namespace kx::localkx::winservice
