// The debug server: a loopback HTTP server with the process's profiling
// pages under /debug/pprof/, switched on by a file's presence.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/mutex.h"
#include "base/threads.h"

namespace httplib {
class Server;
}

namespace kx::debug {

// One debug server record: disabled until enabled once.
class Server {
 public:
  Server();
  // Stops serving and waits for the serving thread.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts serving on 127.0.0.1 at a free port; logs as it goes. Returns the
  // index URL "http://127.0.0.1:<port>/debug/pprof/".
  Result<std::string> toggle();
  bool enabled() const;

 private:
  Result<std::string> enableDebugServer() KX_REQUIRES(mtx_);

  mutable Mutex mtx_;
  bool enabled_ KX_GUARDED_BY(mtx_) = false;
  std::unique_ptr<httplib::Server> s_ KX_GUARDED_BY(mtx_);
  ThreadGroup serving_;
  // Set by the serving thread when its listening loop has returned.
  std::shared_ptr<std::atomic<bool>> serving_done_ = std::make_shared<std::atomic<bool>>(true);
};

// Checks on a thread of its own whether `path` exists; if so, logs "We get
// signal" and enables a new server. The returned handle owns that server
// (it stays null when the file is absent); dropping it stops the server.
class Handle {
 public:
  ~Handle();
  // Waits for the check to finish; the server, or null.
  Server* Wait();

 private:
  friend std::shared_ptr<Handle> RunIfFileExists(const std::string& path);

// Whether a CPU profile is being taken in this process.
bool CpuProfileRunning();
  std::thread check_;
  std::unique_ptr<Server> server_;
};

std::shared_ptr<Handle> RunIfFileExists(const std::string& path);

// Whether a CPU profile is being taken in this process.
bool CpuProfileRunning();

}  // namespace kx::debug
